// The spool's database as the tests reach it behind the library's back: its
// file below a spool root, a plain connection of the test's own, and the
// messages table of the earlier schema that the migrations start from.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support::spool_files {

// The perch whose spool the tests use.
inline constexpr std::string_view kAgent = "test-perch";

// The database of kAgent's spool below `root`.
inline std::filesystem::path db_path(const std::filesystem::path& root) {
  return root / std::string(kAgent) / "spool.db";
}

// The messages table before the delivered and deferred columns.
inline constexpr const char* kEarlierTable =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)";

// A connection of the test's own, with SQLite's default settings (no busy
// timeout: a lock it cannot have is refused at once).
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::filesystem::path& file, int flags = SQLITE_OPEN_READWRITE) {
    sqlite3_open_v2(file.string().c_str(), &db, flags, nullptr);
  }
  ~Raw() { sqlite3_close_v2(db); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  bool exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The first column of the first row of `sql`, if it is not NULL.
  std::optional<std::int64_t> integer(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::int64_t> out;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL)
      out = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return out;
  }
  // The rows of `sql`, each column as text; nothing when it fails.
  std::optional<std::vector<std::vector<std::string>>> query(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (db == nullptr || sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::nullopt;
    }
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* t = sqlite3_column_text(stmt, c);
        row.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return std::nullopt;
    return rows;
  }
};

}  // namespace test_support::spool_files
