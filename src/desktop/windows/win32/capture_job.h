// The job object that ties a capture worker to the agent: closing the job's last handle (also when the
// agent process ends) kills every process in it.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tw::desktop {

inline constexpr base::Kind kErrCreateJob{"cannot create capture worker job"};
inline constexpr base::Kind kErrContainJob{"cannot contain capture worker lifetime"};
inline constexpr base::Kind kErrAttachJob{"cannot attach capture worker to its lifetime job"};

// An owned job handle; closing it kills what the job holds.
class CaptureJob {
 public:
  // CreateJobObjectW (no security attributes, no name) with only JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE set.
  static base::Result<CaptureJob> Create();
  CaptureJob() = default;
  ~CaptureJob() { Close(); }
  CaptureJob(CaptureJob&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
  CaptureJob& operator=(CaptureJob&& o) noexcept;
  CaptureJob(const CaptureJob&) = delete;
  CaptureJob& operator=(const CaptureJob&) = delete;

  // assignCaptureJob: opens the process with PROCESS_TERMINATE | PROCESS_SET_QUOTA and puts it in the job.
  bool Assign(uint32_t pid);
  void Close();
  bool valid() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace tw::desktop
