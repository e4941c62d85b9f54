#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "shell/notice/notice.hpp"
#include "velto_base/panic.hpp"
#include "velto_base/thread.hpp"
#include "velto_log/log.hpp"

namespace shell::notice {
namespace {
constexpr const char* kTarget = "shell::notice";

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {
    if (auto thread = velto_base::spawn_thread({.name = "notices"}, [this] { serve(); })) {
      thread_ = std::move(*thread);
    } else {
      VLOG_WARN(kTarget, "notices: {}; none will be shown", thread.error().chain());
    }
  }
  ~LibnotifyNotifier() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void show(std::string summary, std::string body) override {
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(summary), std::move(body));
    }
    wake_.notify_one();
  }

 private:
  void serve() {
    // Its own main context, so libnotify's bus traffic never waits for the GTK loop.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    if (!notify_is_initted()) notify_init(app_name_.c_str());
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) break;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      NotifyNotification* n = notify_notification_new(next.first.c_str(), next.second.c_str(), nullptr);
      notify_notification_set_app_name(n, app_name_.c_str());
      GError* error = nullptr;
      if (!notify_notification_show(n, &error)) {
        VLOG_WARN(kTarget, "notice: could not show \"{}\": {}", next.first,
                  error ? error->message : "unknown error");
        if (error) g_error_free(error);
      }
      g_object_unref(n);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string app_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  velto_base::Thread thread_;
};
}  // namespace

velto_base::Result<std::unique_ptr<Notifier>> open_notifier(std::string app_name) {
  return std::unique_ptr<Notifier>(new LibnotifyNotifier(std::move(app_name)));
}

}  // namespace shell::notice
