// A fault-injecting layer under the platform layer's file functions, for the
// test programs that link it: it fills the seam of platform/file_seam.h
// (vesh_platform_testing) while a Session lives. The production library
// carries nothing of it.
//
// While a Session is alive, the calls on paths below its root are counted
// and can fail as a real system fails them: a write or copy that runs out of
// space leaves the target truncated with part of the data; every other call
// fails with an I/O error and changes nothing; a failed existence query says
// "absent". A Session can also record what each call does to the disk in the
// disk model (support/disk_model.h) and stop the machine before a chosen
// call; its CrashImage then restores, for a seed, one state the disk may have
// been left in.
//
// Every file function of the seam's list is counted and can fail; those that
// change the disk are modelled one by one in fault_fs.cpp, and a new one that
// changes the disk must be modelled there too, or a crash image will not
// know what it did.
//
// One Session at a time in a process: its constructor waits for the last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>

#include "platform/file_seam.h"
#include "support/fault.h"

namespace test_support::fault_fs {

using Call = vesh::platform::file_seam::Call;
using disk::CrashImage;
using test_support::Fault;
using vesh::platform::file_seam::call_name;

// The session of this layer (see test_support::Session): the calls below
// its root go through it while it lives. Recording: with crash_before(k) the
// k-th call that changes the disk and every later one fail with an I/O error.
class Session : public test_support::Session<Call> {
 public:
  explicit Session(std::filesystem::path root);
  ~Session();

  // For the layer: the session whose root holds `p`, if any.
  static Session* current(const std::filesystem::path& p);
  int before(Call call);  // 0, or the errno the call fails with

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace test_support::fault_fs
