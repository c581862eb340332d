/*
 * Tests closing, focusing and quitting the main window without a real window. An App fixture joins
 * a FakeControl, which records operations and the exit status, with the visibility state on one
 * handle, and the tests drive the window functions through that handle. The quit tests add an
 * AppQuitState, whose limit bounds how long the page may delay the exit. The exit status arrives
 * through a promise, so a test can wait for an exit that comes later.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/internal/states.hpp"
#include "app/internal/window.hpp"
#include "ipc/events.hpp"

using namespace vf;

namespace {

// Records window operations; `refuse` makes focusing fail with that text.
class FakeControl final : public ipc::AppControl {
 public:
  bool window = true;
  std::string refuse;
  std::vector<std::string> ops;
  // Holds one value: a second exit() would throw from set_value, so a quit has to reach the
  // control just once.
  std::promise<int> exited;

  bool has_main_window() override { return window; }
  Status focus_main_window() override {
    // Recorded before the refusal is checked, so a refused focus still counts as an attempt.
    ops.push_back("focus");
    if (!refuse.empty()) return fail(refuse);
    return {};
  }
  Status hide_main_window() override {
    ops.push_back("hide");
    return {};
  }
  void exit(int status) override { exited.set_value(status); }
};

// The fixture keeps its own shared pointers to the control and the state, so a test can change
// them after the handle has received them.
struct App {
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  std::shared_ptr<app::AppVisibilityState> visibility = std::make_shared<app::AppVisibilityState>();
  ipc::AppHandle handle;
  App() {
    handle.set_control(control);
    handle.manage(visibility);
  }
};

}  // namespace

TEST(MainWindow, CloseIsRefusedForMainUnlessQuitting) {
  App a;
  EXPECT_FALSE(app::close_allowed(a.handle, "main"));
  EXPECT_TRUE(app::close_allowed(a.handle, "Main"));  // other windows: default handling
  EXPECT_TRUE(app::close_allowed(a.handle, "settings"));
  a.visibility->quitting = true;
  EXPECT_TRUE(app::close_allowed(a.handle, "main"));
}

TEST(MainWindow, FocusNeedsTheMainWindow) {
  App a;
  ASSERT_TRUE(app::focus_main_window(a.handle));
  a.control->refuse = "Failed to show main window: refused";
  EXPECT_EQ(app::focus_main_window(a.handle).error(), "Failed to show main window: refused");
  // The window is now reported missing although `refuse` is still set, so the expected text shows
  // that presence is checked first.
  a.control->window = false;
  EXPECT_EQ(app::focus_main_window(a.handle).error(), "Main window is not available.");
  EXPECT_EQ(app::focus_main_window(ipc::AppHandle()).error(), "Main window is not available.");
  // Two attempts reached the control: the successful one and the refused one. With no window, or
  // no control at all, the call ends earlier.
  EXPECT_EQ(a.control->ops.size(), 2u);
}

TEST(Tray, MenuItemsAreMatchedExactlyAndQuitExitsZero) {
  App a;
  // Case and trailing blanks matter, and an unknown or empty id does nothing.
  for (const char* id : {"tray-open ", "Tray-open", "TRAY-QUIT", "tray-quit ", ""}) {
    app::handle_tray_menu_event(a.handle, id);
  }
  EXPECT_TRUE(a.control->ops.empty());
  EXPECT_FALSE(a.visibility->quitting);

  app::handle_tray_menu_event(a.handle, "tray-open");
  EXPECT_EQ(a.control->ops, std::vector<std::string>{"focus"});

  // No AppQuitState is managed here, and the quit still reaches exit with status 0.
  app::handle_tray_menu_event(a.handle, "tray-quit");
  EXPECT_TRUE(a.visibility->quitting);
  EXPECT_EQ(a.control->exited.get_future().get(), 0);
  EXPECT_TRUE(app::close_allowed(a.handle, "main"));  // the close now goes ahead
}

TEST(Quit, WaitsForThePageToFinishThenExits) {
  App a;
  auto quit = std::make_shared<app::AppQuitState>();
  // Far longer than the 50 ms waits below, so an exit seen in this test comes from the page's
  // answer and not from the limit.
  quit->limit = std::chrono::milliseconds(5000);
  a.handle.manage(quit);
  auto events = std::make_shared<ipc::RecordingEventSink>();
  a.handle.set_events(events);
  // Taken before the quit starts; get_future may be called just once on a promise.
  auto exited = a.control->exited.get_future();

  app::handle_tray_menu_event(a.handle, "tray-quit");
  auto requested = events->wait_for("app://quit-requested");
  ASSERT_TRUE(requested);
  // The page is told the limit, so it knows how long it has to finish.
  EXPECT_EQ(*requested, (nlohmann::json{{"deadlineMs", 5000}}));
  EXPECT_EQ(exited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // An unrelated event must not be taken for the page's answer.
  app::handle_frontend_event(a.handle, "app://something-else");
  EXPECT_EQ(exited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  app::handle_frontend_event(a.handle, "app://quit-ready");
  EXPECT_EQ(exited.get(), 0);
}

TEST(Quit, APageThatNeverAnswersHoldsTheQuitOnlyUntilTheLimit) {
  App a;
  auto quit = std::make_shared<app::AppQuitState>();
  quit->limit = std::chrono::milliseconds(100);
  a.handle.manage(quit);
  // Read before the quit is requested, so the measured time covers the whole wait and cannot fall
  // below the limit by a late start.
  const auto started = std::chrono::steady_clock::now();
  app::handle_tray_menu_event(a.handle, "tray-quit");
  EXPECT_EQ(a.control->exited.get_future().get(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
}
