#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velunor {

class ChildSet;

/// Shows something to the user outside the program: the file manager at a folder, the
/// browser at a page. What it opens belongs to the user's desktop, not to the server:
/// it stays open when the server stops and carries no owner's mark, so no start of the
/// program ever ends it. Only a short-lived starter is this owner's child: it starts the
/// program in a session of its own and exits at once (`setsid -f`; on macOS `open`,
/// which hands the program to the system), and `open` reaps it before returning. So no
/// thread waits for anything and no zombie is left behind. Safe from any thread.
class Opener {
  public:
    Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;
    ~Opener();

    /// Starts `argv` (the system's opener with its arguments, as they are, never
    /// through a shell). Returns false when the starter could not run or the opener is
    /// stopped; a program that fails once handed over goes unnoticed, as on a desktop.
    bool open(const std::vector<std::string>& argv) noexcept;

    /// Refuses further starts and ends a starter that has not exited yet; what was
    /// opened stays open. Safe to call more than once.
    void shutdown() noexcept;

  private:
    std::shared_ptr<ChildSet> children_;
};

}  // namespace velunor
