#include "desktop/x11/capture_worker.h"

#include "base/process.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "desktop/x11/x11_window.h"
#include "desktop/x11/x_connection.h"

extern char** environ;

namespace tw::desktop {

namespace {

constexpr base::Kind kErrCaptureDC{"cannot create window capture DC"};
constexpr base::Kind kErrBitmapDC{"cannot create bitmap DC"};
constexpr base::Kind kErrBitmap{"cannot allocate window bitmap"};
constexpr base::Kind kErrRender{"selected application does not support PrintWindow capture"};

constexpr int kPipeSize = 1 << 20;

void GrowPipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize); }

// The window's pixels through its Composite pixmap, read with MIT-SHM where the server offers it.
class CompositeSource final : public FrameSource {
 public:
  CompositeSource(XConnection& conn, X11Window& window) : conn_(conn), window_(window) {}
  ~CompositeSource() override {
    Display* dpy = conn_.display();
    if (image_) {
      if (shm_) XShmDetach(dpy, &shmInfo_);
      XDestroyImage(image_);  // with MIT-SHM the data is the segment: detach it below, do not free it
    }
    if (shmInfo_.shmaddr) ::shmdt(shmInfo_.shmaddr);
    if (pixmap_) XFreePixmap(dpy, pixmap_);
    if (redirected_) XCompositeUnredirectWindow(dpy, window(), CompositeRedirectAutomatic);
    (void)conn_.Sync("window capture release");
  }

  base::Error Open() {
    Display* dpy = conn_.display();
    int event = 0, error = 0, major = 0, minor = 2;
    if (!XCompositeQueryExtension(dpy, &event, &error) || !XCompositeQueryVersion(dpy, &major, &minor) ||
        (major == 0 && minor < 2)) {
      return kErrCaptureDC;
    }
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, window(), &a)) {
      conn_.DiscardError();
      return kErrCaptureDC;
    }
    // Automatic redirection: the server keeps the window's own pixels off screen, whatever covers it, and
    // still shows it as before. Redirections end with this connection.
    XCompositeRedirectWindow(dpy, window(), CompositeRedirectAutomatic);
    if (conn_.Sync("XCompositeRedirectWindow")) return kErrCaptureDC;
    redirected_ = true;
    pixmap_ = XCompositeNameWindowPixmap(dpy, window());
    if (conn_.Sync("XCompositeNameWindowPixmap") || !pixmap_) {
      pixmap_ = 0;
      return kErrBitmapDC;
    }
    const unsigned w = static_cast<unsigned>(window_.meta().width);
    const unsigned h = static_cast<unsigned>(window_.meta().height);
    if (XShmQueryExtension(dpy)) {
      image_ = XShmCreateImage(dpy, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &shmInfo_, w, h);
      if (image_) {
        const int id = ::shmget(IPC_PRIVATE, static_cast<size_t>(image_->bytes_per_line) * h, IPC_CREAT | 0600);
        void* addr = id >= 0 ? ::shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (addr != reinterpret_cast<void*>(-1)) {
          shmInfo_.shmid = id;
          shmInfo_.shmaddr = image_->data = static_cast<char*>(addr);
          shmInfo_.readOnly = False;
          shm_ = XShmAttach(dpy, &shmInfo_) && !conn_.Sync("XShmAttach");
        }
        // Marked for removal now, so the segment goes away with the last detach, however we end.
        if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
        if (!shm_) {
          image_->data = nullptr;
          XDestroyImage(image_);
          image_ = nullptr;
          if (shmInfo_.shmaddr) ::shmdt(shmInfo_.shmaddr);
          shmInfo_ = {};
        }
      }
    }
    if (!image_) {
      // No shared memory (a remote server): one image buffer, refilled with XGetSubImage.
      image_ = XGetImage(dpy, pixmap_, 0, 0, w, h, AllPlanes, ZPixmap);
      conn_.DiscardError();
    }
    if (!image_) return kErrBitmap;
    // The encoder reads bgr0: 32 bits a pixel, least significant byte first, red in the third byte.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst ||
        image_->bytes_per_line != static_cast<int>(w * 4) || image_->red_mask != 0xFF0000 ||
        image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF) {
      return kErrBitmap;
    }
    return {};
  }

  base::Error Valid() override {
    auto m = window_.valid();
    return m.ok() ? base::Error() : m.error();
  }

  base::Error Render() override {
    Display* dpy = conn_.display();
    const auto w = static_cast<unsigned>(window_.meta().width), h = static_cast<unsigned>(window_.meta().height);
    bool ok = shm_ ? XShmGetImage(dpy, pixmap_, image_, 0, 0, AllPlanes)
                   : XGetSubImage(dpy, pixmap_, 0, 0, w, h, AllPlanes, ZPixmap, image_, 0, 0) != nullptr;
    if (conn_.DiscardError()) ok = false;
    if (conn_.Lost()) return kErrXConnectionLost;
    return ok ? base::Error() : base::Error(kErrRender);
  }

  std::string_view Pixels() const override {
    return {image_->data, static_cast<size_t>(image_->bytes_per_line) * static_cast<size_t>(image_->height)};
  }

 private:
  Window window() const { return static_cast<Window>(window_.meta().handle); }

  XConnection& conn_;
  X11Window& window_;
  bool redirected_ = false;
  Pixmap pixmap_ = 0;
  XImage* image_ = nullptr;
  XShmSegmentInfo shmInfo_{};
  bool shm_ = false;
};

}  // namespace

base::Result<std::string> ownExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::ErrnoError("cannot find the agent's executable", errno);
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<std::unique_ptr<CaptureRun>> CaptureRun::Start(const base::Ctx& ctx, const Spec& how,
                                                            base::UniqueFd* encoderInput) {
  std::unique_ptr<CaptureRun> run(new CaptureRun());
  run->ctx_ = base::WithCancel(ctx);

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    run->ctx_->Cancel();
    return base::ErrnoError("frame pipe", errno);
  }
  base::UniqueFd encRead(p[0]), encWrite(p[1]);
  GrowPipe(encWrite.get());
  // Only the pump writes this end; it must never block while the watchdog is due.
  ::fcntl(encWrite.get(), F_SETFL, ::fcntl(encWrite.get(), F_GETFL) | O_NONBLOCK);

  base::ProcessSpec ps;
  ps.path = how.exe;
  ps.args = FormatWorkerArgs(how.args);
  ps.out = base::ProcessSpec::Stdio::kPipe;
  ps.kill_with_parent = true;
  ps.own_group = true;
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + how.display);
  ps.env = std::move(env);
  auto proc = base::Process::Spawn(ps);
  if (!proc.ok()) {
    run->ctx_->Cancel();
    return proc.error();
  }
  run->proc_ = std::move(*proc);
  run->pid_ = run->proc_->pid();
  run->proc_->KillOnCancel(run->ctx_);
  base::UniqueFd workerOut = run->proc_->TakeStdout();
  GrowPipe(workerOut.get());

  CaptureRun* self = run.get();
  self->exit_ = std::thread([self] {
    self->proc_->Wait();  // the worker's whole group is killed as it is reaped
    self->ctx_->Cancel();
    self->done_.Fire();
  });
  self->pump_ = std::thread([self, in = std::move(workerOut), out = std::move(encWrite), dead = how.dead]() mutable {
    self->pump(std::move(in), std::move(out), dead);
  });
  *encoderInput = std::move(encRead);
  return run;
}

CaptureRun::~CaptureRun() {
  Cancel();
  Wait();
}

void CaptureRun::Cancel() {
  if (ctx_) ctx_->Cancel();
  if (proc_) (void)proc_->SignalGroup(SIGKILL);
}

void CaptureRun::Wait() {
  if (exit_.joinable()) exit_.join();
  if (pump_.joinable()) pump_.join();
}

// watchedWindowPipe and the watchdog in one task: frames move from the worker's pipe to the encoder's with
// splice; `last` is the time of the last move that carried data. Once a second the watchdog looks at the
// window's lifetime flag and at how long nothing has come; either stops the worker. Closing both ends on
// the way out gives the encoder the end of its input and the worker a write error.
void CaptureRun::pump(base::UniqueFd in, base::UniqueFd out, const std::atomic<bool>* dead) {
  const base::TimePoint origin = base::Clock::now();
  base::Clock::duration last{0};
  base::TimePoint nextCheck = origin + kWatchdogPeriod;
  bool outputFull = false;
  for (;;) {
    const auto now = base::Clock::now();
    if (ctx_->Cancelled()) break;
    if (now >= nextCheck) {
      nextCheck += kWatchdogPeriod;
      if ((dead && *dead) || (now - origin) - last > kNoFrameLimit) {
        Cancel();
        break;
      }
    }
    const int timeoutMs =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - now).count() + 1);
    pollfd fds[3] = {{in.get(), static_cast<short>(outputFull ? 0 : POLLIN), 0},
                     {out.get(), static_cast<short>(outputFull ? POLLOUT : 0), 0},
                     {ctx_->fd(), POLLIN, 0}};
    if (::poll(fds, 3, std::max(timeoutMs, 1)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents) break;
    if (fds[1].revents & (POLLERR | POLLNVAL)) break;  // the encoder closed its input
    if (outputFull && !(fds[1].revents & POLLOUT)) continue;
    if (!outputFull && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::splice(in.get(), nullptr, out.get(), nullptr, kPipeSize, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      last = base::Clock::now() - origin;
      outputFull = false;
    } else if (n == 0) {
      break;  // the worker ended
    } else if (errno == EAGAIN) {
      // The worker's pipe had data (poll said so), so it is the encoder's that is full.
      outputFull = !outputFull;
    } else if (errno != EINTR) {
      break;
    }
  }
}

base::Error captureX11Window(const WorkerArgs& args) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is a write error, the way this worker ends
  const char* display = std::getenv("DISPLAY");
  auto conn = XConnection::Open(display ? display : "");
  if (!conn.ok()) return conn.error();
  auto meta = windowMeta(**conn, args.handle);
  if (!meta.ok()) return meta.error();
  if (meta->pid != args.pid || meta->width != args.width || meta->height != args.height) return kErrWorkerWindow;
  X11Window window(**conn, display ? display : "");
  window.setMeta(*meta);
  window.adoptIdentity(args.identityName, args.identityValue);
  if (!window.identityMatches()) return kErrWorkerIdentity;
  if (base::Error err = window.watch()) return err;
  base::Error err;
  {
    CompositeSource source(**conn, window);
    err = source.Open();
    if (!err) err = RunFrameLoop(source, args.fps, STDOUT_FILENO);
  }
  window.close();  // stops the watch; the identity stays: it is the agent's
  return err;
}

}  // namespace tw::desktop
