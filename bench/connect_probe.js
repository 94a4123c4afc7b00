// Put in front of every document by the Connect -> first picture benchmarks (connect_browser_bench.py,
// lan_connect_bench.cpp): the click on a computer's Connect, the page's Approve button shown and clicked,
// and the first decoded picture, on the browser's Date.now(), in window.__connect.
(() => {
  document.addEventListener('click', (e) => {
    const a = e.target && e.target.closest && e.target.closest('a.button');
    if (a) sessionStorage.setItem('tw-connect-at', String(Date.now()));
  }, true);
  if (location.pathname !== '/viewer') return;
  const p = {connectAt: Number(sessionStorage.getItem('tw-connect-at') || 0), approveShownAt: 0, approveClickAt: 0,
    firstFrameAt: 0};
  window.__connect = p;
  const watch = () => {
    const v = document.getElementById('video');
    v.requestVideoFrameCallback(() => { if (!p.firstFrameAt) p.firstFrameAt = Date.now(); });
    new MutationObserver(() => {
      const b = document.getElementById('approve');
      if (b && !p.approveShownAt) {
        p.approveShownAt = Date.now();
        b.addEventListener('click', () => { p.approveClickAt = Date.now(); }, true);
      }
    }).observe(document.documentElement, {subtree: true, childList: true});
  };
  document.addEventListener('DOMContentLoaded', watch);
})();
