#pragma once
// The single number a query answers (a COUNT(*) and the like), checked as the tests read it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "db/database.hpp"

namespace quillora::testing {

inline int64_t count(db::Connection& c, const std::string& sql) {
  auto st = c.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  return st->column_int(0);
}

}  // namespace quillora::testing
