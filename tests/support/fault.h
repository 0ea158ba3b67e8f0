// What the fault-injecting layers of tests/support (fault_vfs, fault_fs)
// share: the failure to arm, the clock that counts a layer's calls and tells
// which of them fail, by the armed fault or by a power loss (Trigger), and
// the face of a layer's Session, a Trigger over its own kinds of call that
// records the files below its root in the disk model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>

#include "support/disk_model.h"

namespace test_support {

// The failure to inject: the `at`-th counted call (1-based) fails, and with
// `from_then_on` every later one too. A write fails as a full disk (leaving
// what a full disk leaves) or, without `write_disk_full`, as an I/O error.
struct Fault {
  std::uint64_t at = 0;
  bool from_then_on = false;
  bool write_disk_full = true;
};

template <class Call>
class Trigger {
 public:
  // Counts from 1 again and arms `fault`.
  void arm(Fault fault) {
    fault_ = fault;
    armed_ = true;
    fired_ = false;
    total_ = 0;
  }
  void disarm() { armed_ = false; }
  // Whether the armed fault has failed a call, and the kind of the first.
  bool fault_fired() const { return fired_; }
  Call fired_call() const { return fired_call_; }
  // The calls counted since the last arm (or reset).
  std::uint64_t calls() const { return total_; }

  // Power loss: while recording, with crash_before(k) the k-th call that
  // changes the disk (1-based) and every one after it are stopped.
  void crash_before(std::uint64_t k) { crash_at_ = k; }
  bool crashed() const { return crashed_; }
  // The calls that changed the disk since recording began.
  std::uint64_t state_changes() const { return changes_; }
  // While recording: the calls that changed the disk before the fault fired
  // (the failed call among them when it is one), so that a crash point after
  // the fault is state_changes_at_fault() + 1 or later.
  std::uint64_t state_changes_at_fault() const { return changes_at_fault_; }
  bool recording() const { return recording_; }
  bool is_crash_mode() const { return recording_ && crash_at_ != 0; }

 protected:
  void reset_calls() { total_ = 0; }
  void start_recording_calls() {
    recording_ = true;
    crashed_ = false;
    crash_at_ = 0;
    changes_ = 0;
  }
  void stop_recording_calls() {
    recording_ = false;
    crash_at_ = 0;
  }
  // Counts `call`, which changes the disk with `changes` (and is refused by
  // a stopped machine all the same with `needs_the_disk`) and is a write with
  // `write`. Gives 0 when it goes ahead, `disk_full` when the fault fails it
  // as a full disk, else (the fault, or the machine stopped) `error`.
  int count(Call call, bool changes, bool needs_the_disk, bool write, int error, int disk_full) {
    ++total_;
    if (recording_) {
      if (changes) ++changes_;
      if (crash_at_ != 0 && changes && changes_ >= crash_at_) crashed_ = true;
      if (crashed_ && (changes || needs_the_disk)) return error;
    }
    if (!armed_ || !(total_ == fault_.at || (fault_.from_then_on && total_ > fault_.at))) return 0;
    if (!fired_) {
      fired_call_ = call;
      changes_at_fault_ = changes_;
    }
    fired_ = true;
    return write && fault_.write_disk_full ? disk_full : error;
  }

 private:
  Fault fault_;
  std::uint64_t total_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  Call fired_call_{};
  bool recording_ = false;
  bool crashed_ = false;
  std::uint64_t crash_at_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t changes_at_fault_ = 0;
};

// A layer's session over the files below `root`: counting and failing
// (arm, crash_before, ...: see Trigger) and recording. The layer adds how
// its calls reach the session (`before`).
template <class Call>
class Session : public Trigger<Call> {
 public:
  using Names = std::function<bool(const std::filesystem::path&)>;
  // `not_durable`: the files that start_recording takes for nothing durable.
  explicit Session(std::filesystem::path root, Names not_durable = {})
      : root_(std::move(root)), not_durable_(std::move(not_durable)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Recording: every file and directory below the root counts as durable
  // (but those named not durable), and with crash_before(k) the k-th call
  // that changes the disk and every later one fail and change nothing.
  // state_changes() counts those calls since recording began.
  void start_recording() {
    model_.snapshot(root_, not_durable_);
    ++recordings_;
    this->start_recording_calls();
  }
  // How many times recording has started: a file opened during an earlier
  // one (or before any) takes its place in the model anew.
  std::uint64_t recordings() const { return recordings_; }
  // What the disk holds now, as far as it is durable; recording stops.
  disk::CrashImage stop() {
    this->stop_recording_calls();
    return model_.image(root_);
  }

  disk::Model& model() { return model_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  Names not_durable_;
  disk::Model model_;
  std::uint64_t recordings_ = 0;
};

}  // namespace test_support
