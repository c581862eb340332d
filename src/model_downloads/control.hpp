// The control record of one running model download: pause, resume and cancel flags that the
// transfer obeys at its check points, with a wake-up for a transfer sleeping while paused.
// The check points block the calling thread, so transfers run on the blocking pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vf::model_downloads {

class DownloadControl {
 public:
  void pause() { set(paused_, true); }
  void resume() { set(paused_, false); }
  void cancel() { set(canceled_, true); }  // never cleared

  bool is_canceled() const { return canceled_.load(); }
  bool is_paused() const { return paused_.load(); }

  // The check point before each chunk: true when the job is canceled (the caller ends as
  // canceled); false to go on. While paused it sleeps until resume or cancel; canceled wins.
  bool wait_while_paused();

 private:
  void set(std::atomic<bool>& flag, bool value);

  std::atomic<bool> canceled_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
};

}  // namespace vf::model_downloads
