// A fault-injecting layer under the platform layer's file functions, for the
// test programs that link it (with the linker's --wrap of each function, see
// tests/CMakeLists.txt): the production library carries nothing of it.
//
// While a Session is alive, the calls on paths below its root are counted
// and can fail as a real system fails them: a write or copy that runs out of
// space leaves the target truncated with part of the data; every other call
// fails with an I/O error and changes nothing; a failed existence query says
// "absent". A Session can also record what each call does to the disk and
// stop the machine before a chosen call; an Image then restores, for a seed,
// one state the disk may have been left in: the data synced (write_file_durable,
// sync_file) stays, of the rest each 512-byte sector may be lost, and a name
// created, renamed or deleted stays only once its directory was synced.
//
// One Session at a time in a process: its constructor waits for the last.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::fault_fs {

enum class Call {
  kExists,
  kIsDirectory,
  kCreateDirectories,
  kReadFile,
  kWriteFile,
  kWriteFileDurable,
  kSyncFile,
  kSyncDirectory,
  kRename,
  kCopy,
  kTruncate,
  kRemove,
  kFileSize,
  kReadRegularFile,
  kWriteRegularFile,
  kRenameNoReplace,
  kRegularFileSize,
};
inline constexpr std::size_t kCallKinds = 17;
std::string_view call_name(Call call);

struct Image {
  struct Node {
    bool dir = false;
    std::string durable;
    std::vector<std::pair<std::int64_t, std::string>> pending;  // offset -1: truncation to 0
  };
  std::filesystem::path root;
  std::map<std::string, Node> nodes;  // full paths whose entry is durable

  // Replaces everything below the root by one state the disk may hold after
  // the power loss; seed 0 keeps nothing that was not synced, seed 1 all.
  void restore(std::uint64_t seed) const;
};

class Session {
 public:
  explicit Session(std::filesystem::path root);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Call `at` (1-based, counted from now) fails, and with `from_then_on`
  // every later one too.
  void arm(std::uint64_t at, bool from_then_on);
  void disarm() { armed_ = false; }
  bool fault_fired() const { return fired_; }
  Call fired_call() const { return fired_call_; }
  std::uint64_t calls() const { return total_; }
  // While recording: the calls that changed the disk before the fault fired
  // (the failed call among them when it is one), so that a crash point after
  // the fault is state_changes_at_fault() + 1 or later.
  std::uint64_t state_changes_at_fault() const { return changes_at_fault_; }

  // Recording: every file and directory below the root counts as durable;
  // with crash_before(k) the k-th call that changes the disk and every later
  // one fail with an I/O error and change nothing.
  void start_recording();
  void crash_before(std::uint64_t k) { crash_at_ = k; }
  bool crashed() const { return crashed_; }
  std::uint64_t state_changes() const { return changes_; }
  Image stop();

  struct Model;
  // For the wrappers.
  static Session* current(const std::filesystem::path& p);
  int before(Call call);  // 0, or the errno the call fails with
  bool recording() const { return recording_; }
  Model& model() { return *model_; }

 private:
  std::unique_lock<std::mutex> lock_;
  std::filesystem::path root_;
  std::uint64_t total_ = 0;
  std::uint64_t at_ = 0;
  bool from_then_on_ = false;
  bool armed_ = false;
  bool fired_ = false;
  Call fired_call_ = Call::kExists;
  bool recording_ = false;
  bool crashed_ = false;
  std::uint64_t crash_at_ = 0;
  std::uint64_t changes_ = 0;
  std::uint64_t changes_at_fault_ = 0;
  std::unique_ptr<Model> model_;
};

}  // namespace test_support::fault_fs
