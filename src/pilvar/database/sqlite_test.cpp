#include "pilvar/database/sqlite.h"

#include <gtest/gtest.h>

#include <string>

#include "pilvar/database/database.h"
#include "pilvar/database/test_support.h"

namespace pilvar::db {
namespace {

// Which statements open the deferred write transaction that repositories rely on for their
// "no commit" operations: every data-changing one, also when a CTE leads it, and nothing else.
TEST(Statement, OnlyDataChangingStatementsOpenATransaction) {
  test::TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  db.execute("INSERT INTO settings (key, value) VALUES ('a', '1')");
  db.commit();
  struct Case {
    const char* sql;
    bool opens;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM settings", false},
      {"WITH s AS (SELECT 1) SELECT * FROM s", false},
      {"  -- note\n /* x */ update settings SET value = '2'", true},
      {"REPLACE INTO settings (key, value) VALUES ('b', '1')", true},
      {"DELETE FROM settings WHERE key = 'zz'", true},
      {"WITH n(i) AS (SELECT 5) INSERT INTO settings (key, value) SELECT 'c', i FROM n", true},
  };
  for (const Case& c : cases) {
    Statement st = db.prepare(c.sql);
    st.run();
    EXPECT_EQ(db.in_transaction(), c.opens) << c.sql;
    db.rollback();
  }
}

TEST(Statement, RowsByNameAndAsMaps) {
  test::TempDir tmp;
  Database db(tmp.path() / "pilvar.db");
  Statement st = db.prepare("SELECT 1 AS i, 2.5 AS r, 'x' AS t, NULL AS n");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_int("i"), 1);
  EXPECT_EQ(st.get_opt_text("n"), std::nullopt);
  EXPECT_EQ(st.row().dump(), R"({"i":1,"r":2.5,"t":"x","n":null})");
  EXPECT_EQ(st.find_column("missing"), -1);
  EXPECT_THROW(st.get_int("missing"), DatabaseError);
}

}  // namespace
}  // namespace pilvar::db
