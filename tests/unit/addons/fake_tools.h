#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "addons/platform.h"

namespace velunor::addons {

/// Stands in for hdiutil, ditto and msiexec: writes down every run and answers with
/// what `behave` (asked with the argument list) returns; a success without it.
class FakeTools final : public ToolRunner {
  public:
    struct Call {
        std::vector<std::string> argv;
        std::chrono::seconds timeout;
    };
    std::function<ToolResult(const std::vector<std::string>&)> behave;

    ToolResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({argv, timeout});
        }
        return behave ? behave(argv) : ToolResult{0, false, ""};
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace velunor::addons
