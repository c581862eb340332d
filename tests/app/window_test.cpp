#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "app/states.hpp"
#include "app/window.hpp"

using namespace vf;

namespace {

// Records window operations; `failing` names an operation that fails.
class FakeControl final : public ipc::AppControl {
 public:
  bool window = true;
  std::string failing;
  std::vector<std::string> ops;
  std::promise<int> exited;

  bool has_window(std::string_view label) override { return window && label == "main"; }
  Status show_window(std::string_view) override { return op("show"); }
  Status unminimize_window(std::string_view) override { return op("unminimize"); }
  Status focus_window(std::string_view) override { return op("focus"); }
  Status hide_window(std::string_view) override { return op("hide"); }
  void exit(int code) override { exited.set_value(code); }

 private:
  Status op(const std::string& name) {
    ops.push_back(name);
    if (name == failing) return fail("refused");
    return {};
  }
};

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

TEST(MainWindow, CloseHidesMainUnlessQuitting) {
  App a;
  EXPECT_TRUE(app::handle_close_request(a.handle, "main"));
  EXPECT_FALSE(app::handle_close_request(a.handle, "Main"));  // other windows: default handling
  EXPECT_FALSE(app::handle_close_request(a.handle, "settings"));
  EXPECT_EQ(a.control->ops, std::vector<std::string>{"hide"});
  a.visibility->quitting = true;
  EXPECT_FALSE(app::handle_close_request(a.handle, "main"));
  EXPECT_EQ(a.control->ops.size(), 1u);
}

TEST(MainWindow, FocusStopsAtTheFirstFailingStep) {
  App a;
  ASSERT_TRUE(app::focus_main_window(a.handle));
  EXPECT_EQ(a.control->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));

  struct Case {
    std::string failing;
    std::string error;
    std::size_t ops;
  };
  for (const auto& c : std::vector<Case>{{"show", "Failed to show main window: refused", 1},
                                         {"unminimize", "Failed to unminimize main window: refused", 2},
                                         {"focus", "Failed to focus main window: refused", 3}}) {
    a.control->ops.clear();
    a.control->failing = c.failing;
    EXPECT_EQ(app::focus_main_window(a.handle).error(), c.error);
    EXPECT_EQ(a.control->ops.size(), c.ops);
  }
  a.control->window = false;
  EXPECT_EQ(app::focus_main_window(a.handle).error(), "Main window is not available.");
  EXPECT_EQ(app::focus_main_window(ipc::AppHandle()).error(), "Main window is not available.");
}

TEST(Tray, MenuItemsAreMatchedExactlyAndQuitExitsZero) {
  App a;
  for (const char* id : {"tray-open ", "Tray-open", "TRAY-QUIT", "tray-quit ", ""}) {
    app::handle_tray_menu_event(a.handle, id);
  }
  EXPECT_TRUE(a.control->ops.empty());
  EXPECT_FALSE(a.visibility->quitting);

  app::handle_tray_menu_event(a.handle, "tray-open");
  EXPECT_EQ(a.control->ops, (std::vector<std::string>{"show", "unminimize", "focus"}));

  app::handle_tray_menu_event(a.handle, "tray-quit");
  EXPECT_TRUE(a.visibility->quitting);
  EXPECT_EQ(a.control->exited.get_future().get(), 0);
  EXPECT_FALSE(app::handle_close_request(a.handle, "main"));  // the close now goes ahead
}
