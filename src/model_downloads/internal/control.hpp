// The control record of one running model download: pause, resume and cancel flags that the
// transfer obeys at its check points, with a wake-up for a transfer sleeping while paused.
// The check points block the calling thread, so transfers run on the blocking pool.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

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

  // Sleeps until the job is paused or canceled: true for canceled, false for paused.
  bool wait_for_stop();

  // While alive, `source` is asked to stop as soon as the job is paused or canceled (at once when
  // it already is). A streamed reply that must end on a pause (the Ollama pull) links its stop token.
  class StopLink {
   public:
    StopLink(DownloadControl& control, std::stop_source source);
    ~StopLink();
    StopLink(const StopLink&) = delete;
    StopLink& operator=(const StopLink&) = delete;

   private:
    DownloadControl& control_;
    std::stop_source source_;
  };

 private:
  void set(std::atomic<bool>& flag, bool value);

  std::atomic<bool> canceled_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::condition_variable woken_;
  std::vector<std::stop_source> links_;  // guarded by mutex_
};

}  // namespace vf::model_downloads
