// Saves of commands and of refresh results share one numbering: a command's save that meets a
// refresh save still being written waits behind it, so the command's change is what the file keeps.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/app/commands.hpp"
#include "refresh/refresh_fakes.hpp"

namespace quibrelle::refresh::testing {
namespace {

// A data file whose first write waits until the test lets it go, as a slow disk does.
struct HeldFile {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  int entered = 0;
  int writing = 0;
  bool overlapped = false;
  std::vector<AppData> written;

  Status write(const AppData& data) {
    std::unique_lock lock(mutex);
    const int call = ++entered;
    overlapped = overlapped || ++writing > 1;
    changed.notify_all();
    if (call == 1) changed.wait(lock, [&] { return !held; });
    written.push_back(data);
    --writing;
    return {};
  }
  int entered_count() {
    std::lock_guard lock(mutex);
    return entered;
  }
  void wait_entered(int count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

TEST(SaveOrder, AcknowledgementMeetingAHeldRefreshWriteEndsInTheFile) {
  FakeEngine engine;
  auto file = std::make_shared<HeldFile>();
  RefreshContext context = engine.context();
  context.persist = [file](const std::filesystem::path&, const AppData& data) { return file->write(data); };
  commands::CommandEnv env;
  env.persist = context.persist;

  // The refresh save has copied the document (not yet acknowledged) and is writing it.
  std::thread refresh([&] { EXPECT_TRUE(save_refresh_results(context)); });
  file->wait_entered(1);
  std::thread acknowledge([&] { EXPECT_TRUE(commands::acknowledge_security_notice(env, *engine.state)); });
  // The acknowledgement has taken its place in line, or (saved out of line) reached the file.
  while (engine.state->saves.taken() < 2 && file->entered_count() < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  file->release();
  refresh.join();
  acknowledge.join();

  EXPECT_FALSE(file->overlapped) << "two writes of the data file ran at once";
  ASSERT_FALSE(file->written.empty());
  EXPECT_TRUE(file->written.back().securityNoticeAcknowledged) << "an older copy was written over the acknowledgement";
  EXPECT_TRUE(engine.data().securityNoticeAcknowledged);
}

}  // namespace
}  // namespace quibrelle::refresh::testing
