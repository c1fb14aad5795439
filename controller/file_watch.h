// Wakes a thread that follows one file as soon as the file changes: inotify
// on Linux, on the file (writes, truncation, its removal) and on its folder
// (the file made anew, moved or removed), or a plain time-out where inotify
// cannot be used (another system, no inotify instance left, a folder that
// cannot be watched). Every wait ends at the latest after its ceiling, so a
// change that inotify does not report (some network file systems) is still
// found by the next pass.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace ksv {

class FileWatch {
  public:
    enum class Wake {
        Changed,   // the file (or its name in the folder) changed
        TimedOut,  // the ceiling passed without a change
        Stopped,   // stop() was called (now or before)
    };

    virtual ~FileWatch() = default;

    // Call before each read of the file: follows the file now at the path
    // when the last one was replaced, removed or not there yet. A change
    // after this call wakes the next wait. True when the file at the path
    // may be another one than at the last call (it was removed, moved or
    // made anew meanwhile), even if the system gave the new file the old
    // one's inode number.
    virtual bool prepare() = 0;
    // Waits for a change, at most `ceiling`.
    virtual Wake wait(std::chrono::nanoseconds ceiling) = 0;
    // Ends the current and every later wait; any thread.
    virtual void stop() = 0;
    // True when changes wake the waits (false: they only time out).
    virtual bool sees_changes() const = 0;
};

// A watch of `path`; with `use_inotify` false (tests), or where inotify is
// unavailable, one whose waits only time out.
std::unique_ptr<FileWatch> make_file_watch(const std::string& path, bool use_inotify = true);

}  // namespace ksv
