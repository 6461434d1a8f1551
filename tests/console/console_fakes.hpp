#pragma once
// A console host that records what the console asked of the windows, the dialog and the browser,
// and answers confirmations from a script.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/console/console.hpp"

namespace quibrelle::console::testing {

class FakeConsoleHost final : public ConsoleHost {
 public:
  std::vector<std::string> log;  // "close:<label>", "create:<label>", "confirm:<label>", "open:<url>"
  std::map<std::string, ConsoleWindowRequest> open_windows;
  std::vector<ConsoleWindowRequest> created;
  std::vector<ConfirmDialog> dialogs;
  std::vector<std::string> opened;
  std::deque<Result<bool>> answers;  // an empty queue answers cancel
  std::string create_failure;
  std::string open_failure;
  // Runs while a dialog is open (before it is answered), e.g. to ask again meanwhile.
  std::function<void()> while_open;

  void close_console(const std::string& label) override {
    std::lock_guard lock(mutex_);
    log.push_back("close:" + label);
    open_windows.erase(label);
  }
  Status create_console(const ConsoleWindowRequest& request) override {
    std::lock_guard lock(mutex_);
    log.push_back("create:" + request.label);
    if (!create_failure.empty()) return fail(create_failure);
    created.push_back(request);
    open_windows[request.label] = request;
    return {};
  }
  Result<bool> confirm(const std::string& label, const ConfirmDialog& dialog) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      log.push_back("confirm:" + label);
      dialogs.push_back(dialog);
      hook = std::exchange(while_open, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    if (answers.empty()) return false;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  Status open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    log.push_back("open:" + url);
    if (!open_failure.empty()) return fail(open_failure);
    opened.push_back(url);
    return {};
  }

 private:
  std::mutex mutex_;
};

}  // namespace quibrelle::console::testing
