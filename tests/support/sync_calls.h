// The counting and failing stand-in for the C library's fsync and fdatasync
// (support/sync_calls.cpp), for the test programs that link it.
#pragma once

extern "C" {
// Forgets every count and the armed failure.
void sync_calls_reset();
// The fsync and fdatasync calls since the last reset on files whose path
// (as the system names the open file: absolute, links resolved) begins
// with `prefix`.
unsigned sync_calls_count(const char* prefix);
// From now on, the `nth` (1-based) such call on a file whose path begins with
// `prefix` (with `exact`, whose path is `prefix`) fails with `error` and
// syncs nothing.
void sync_calls_fail(const char* prefix, int exact, unsigned nth, int error);
// The lock calls (fcntl F_SETLK, F_SETLKW) on files named "*-shm" since the
// last reset or sync_calls_fail_index_lock.
unsigned sync_calls_index_locks();
// Counts those calls anew; the `nth` (1-based) fails with EIO.
void sync_calls_fail_index_lock(unsigned nth);
}
