// Tests of statements, parameters and value decoding on a real embedded database.
#include "db/statement.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/error.h"
#include "db/testing.h"

namespace db {
namespace {

using Use = TransactionSlot::Use;

// Each test gets a new empty database in its own temporary folder, with a table `v` that has one
// column of each field type the tests read back; `write_` is the one transaction slot every test
// writes through.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    con_.SetDatabaseName(testing::CreateEmptyDatabase(folder_.Path()));
    con_.SetParams(testing::TestParams());
    Exec(
        "create table v ("
        " k integer not null primary key, txt varchar(10), fixed char(4), money numeric(18,4),"
        " small smallint, big bigint, dbl double precision, d date, ts timestamp, tm time,"
        " flag boolean, memo blob sub_type text, guid char(16) character set octets)");
  }

  // Prepares and runs `sql` in a scope of its own and commits it, so each call's effect is visible
  // to whatever follows.
  void Exec(const std::string& sql) {
    ApplyScope scope(write_);
    Statement statement(scope.Get(), sql);
    statement.Execute(scope.Get());
    scope.Commit();
  }

  testing::TempFolder folder_;
  Connection con_{"DBCon"};
  // Members initialize in declaration order, so `con_` exists before `AddTransaction` is called on
  // it here.
  TransactionSlot& write_ =
      con_.AddTransaction("trWrite", {"write", "nowait", "concurrency"}, Use::kPerApply);
};

// Each case inserts one value under a fresh key and reads it back as text: "12.34" into
// NUMERIC(18,4) comes back "12.3400" at scale -4, the integer 5 as "5.0000", and `true` sent to a
// SMALLINT column as "1".
TEST_F(StatementTest, ValuesRoundTripExactly) {
  struct Case {
    const char* column;
    ParamValue in;
    const char* text;
  };
  // "922337203685477.5807" is the largest int64 at scale -4, and the BIGINT case is the smallest
  // int64; the 70000-byte memo runs past 65535 bytes, and the last case sends NULL.
  const Case cases[] = {
      {"txt", std::string("学年第2学期"), "学年第2学期"},
      {"txt", std::string(""), ""},
      {"fixed", std::string("ab"), "ab"},
      {"money", std::string("12.34"), "12.3400"},
      {"money", std::string("-0.05"), "-0.0500"},
      {"money", std::int64_t{5}, "5.0000"},
      {"money", std::string("922337203685477.5807"), "922337203685477.5807"},
      {"small", std::string("-32768"), "-32768"},
      {"small", true, "1"},
      {"big", std::int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {"dbl", 0.1, "0.1"},
      {"d", std::string("2014-09-01"), "2014-09-01"},
      {"ts", std::string("2015-01-31 23:59:58.1234"), "2015-01-31T23:59:58.1234"},
      {"tm", std::string("07:05:00"), "07:05:00.0000"},
      {"flag", true, "1"},
      {"memo", std::string(70000, 'x'), nullptr},
      {"txt", std::monostate{}, ""},
  };
  // `k` is the primary key, so every case needs a key of its own.
  int key = 0;
  for (const Case& c : cases) {
    ++key;
    ApplyScope scope(write_);
    Statement insert(scope.Get(),
                     std::string("insert into v (k, ") + c.column + ") values (:k, :value)");
    // "K" here and "k" below name the same parameter, because names match in any case.
    insert.SetParam("K", std::int64_t{key});
    insert.SetParam("value", c.in);
    EXPECT_EQ(insert.Execute(scope.Get()), 1u);
    Statement select(scope.Get(), std::string("select ") + c.column + " from v where k = :k");
    select.SetParam("k", std::int64_t{key});
    Cursor cursor = select.Open(scope.Get());
    ASSERT_TRUE(cursor.Next());
    // A null `text` stands for the inserted string itself, which only the memo case uses.
    std::string expected = c.text ? c.text : std::get<std::string>(c.in);
    EXPECT_EQ(cursor.Text(0), expected) << c.column;
    EXPECT_EQ(cursor.IsNull(0), std::holds_alternative<std::monostate>(c.in)) << c.column;
    EXPECT_FALSE(cursor.Next());
    scope.Commit();
  }
}

// NUMERIC(18,4) is described as kBigInt at scale -4, so 1.5 is stored as 15000 (1.5 × 10^4); `k +
// 1` is an expression column.
TEST_F(StatementTest, DescribesFieldsAndGivesRawNumbers) {
  Exec("insert into v (k, txt, money) values (1, 'a', 1.5)");
  Transaction& tr = write_.Start();
  Statement select(tr, "select k, txt as label, money, k + 1 from v");
  const auto& fields = select.Fields();
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1].name, "TXT");
  EXPECT_EQ(fields[1].alias, "LABEL");
  EXPECT_EQ(fields[1].relation, "V");
  EXPECT_EQ(fields[1].type, FieldType::kVarText);
  EXPECT_EQ(fields[1].char_length, 10u);
  EXPECT_EQ(fields[2].type, FieldType::kBigInt);
  EXPECT_EQ(fields[2].scale, -4);
  EXPECT_FALSE(fields[0].nullable);
  EXPECT_TRUE(fields[2].nullable);
  Cursor cursor = select.Open(tr);
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.Int64(2), 15000);
  EXPECT_DOUBLE_EQ(cursor.Double(2), 1.5);
  EXPECT_EQ(cursor.FieldIndex("label"), 1);
  EXPECT_EQ(cursor.FieldIndex("nothing"), -1);
  EXPECT_THROW(cursor.Int64(1), std::logic_error);
}

// Names come back upper case in order of first use; VARCHAR(10) makes the server refuse text that
// is too long.
TEST_F(StatementTest, ParametersAreCheckedAndReusedAcrossTransactions) {
  Transaction& first = write_.Start();
  Statement insert(first, "insert into v (k, txt) values (:k, :t)");
  EXPECT_EQ(insert.ParamNames(), (std::vector<std::string>{"K", "T"}));
  EXPECT_THROW(insert.SetParam("missing", std::int64_t{1}), std::out_of_range);
  insert.SetParam("k", std::int64_t{1});
  insert.SetParam("t", std::string("much too long for ten"));
  EXPECT_THROW(insert.Execute(first), Error);  // the server refuses the overlong text
  // Longer than any text parameter can be: refused, not cut to its length modulo 65536.
  for (size_t length : {size_t{32766}, size_t{65536 + 4}}) {
    insert.SetParam("t", std::string(length, 'x'));
    EXPECT_THROW(insert.Execute(first), Error) << length;
  }
  insert.SetParam("t", std::string("short"));
  insert.Execute(first);
  write_.Commit();
  Transaction& second = write_.Start();
  // Only `k` changes: `t` still holds "short", so both committed rows match the count below.
  insert.SetParam("k", std::int64_t{2});
  insert.Execute(second);
  write_.Commit();
  Statement count(write_.Start(), "select count(*) from v where txt = 'short'");
  Cursor cursor = count.Open(write_.Current());
  ASSERT_TRUE(cursor.Next());
  EXPECT_EQ(cursor.Int64(0), 2);
  // An unknown column fails while preparing, in the constructor.
  EXPECT_THROW(Statement(write_.Current(), "select nothing from v"), Error);
}

// Batches are read after their cursor moved on or closed, on other threads:
// every value, blobs included, must be the same as the cursor's own.
TEST_F(StatementTest, FetchedBatchesReadLikeTheCursorAndOutliveIt) {
  // Row 1 holds most types, row 2 a NULL blob, and rows 3 to 5 hold blobs of 70003 to 70005 bytes
  // of 'd', 'e' and 'f'.
  Exec("insert into v (k, txt, fixed, money, d, ts, flag, memo) values"
       " (1, 'one', 'ab', -0.05, '2014-09-01', '2015-01-31 23:59:58.1234', true, 'short memo')");
  Exec("insert into v (k, memo) values (2, null)");
  {
    ApplyScope scope(write_);
    Statement insert(scope.Get(), "insert into v (k, memo, dbl) values (:k, :m, 0.1)");
    for (std::int64_t k = 3; k <= 5; ++k) {
      insert.SetParam("k", k);
      insert.SetParam("m", std::string(70000 + static_cast<size_t>(k), static_cast<char>('a' + k)));
      insert.Execute(scope.Get());
    }
    scope.Commit();
  }
  const std::string select_text = "select * from v order by k";
  Transaction& tr = write_.Start();
  std::vector<std::vector<std::string>> expected;  // every value as the cursor gives it
  {
    Statement select(tr, select_text);
    Cursor cursor = select.Open(tr);
    while (cursor.Next()) {
      expected.emplace_back();
      for (size_t c = 0; c < cursor.Fields().size(); ++c) expected.back().push_back(cursor.Text(c));
    }
  }
  ASSERT_EQ(expected.size(), 5u);

  struct Case {
    size_t max_rows, max_bytes;
    std::vector<size_t> sizes;  // of the batches until the empty one
  };
  // With a bound of 1 byte each batch still holds one row. At 75000, rows 1 to 3 stay under the
  // bound and row 4's 70004-byte blob passes it, so the first batch ends with that row included.
  const Case cases[] = {
      {2, 1 << 20, {2, 2, 1}},
      {100, 1 << 20, {5}},
      {100, 1, {1, 1, 1, 1, 1}},  // a byte bound still takes one row
      {100, 75000, {4, 1}},       // the blobs count: the fourth row passes the bound
  };
  for (const Case& c : cases) {
    std::vector<RowBatch> batches;
    {
      Statement select(tr, select_text);
      Cursor cursor = select.Open(tr);
      for (;;) {
        RowBatch batch;
        if (cursor.FetchBatch(batch, c.max_rows, c.max_bytes) == 0) break;
        batches.push_back(std::move(batch));
      }
      RowBatch after;
      // Fetching again after the empty batch still returns 0.
      EXPECT_EQ(cursor.FetchBatch(after, 1, 1), 0u);
    }
    // The statement and cursor are gone.
    std::vector<size_t> sizes;
    // `row` counts across all batches, indexing `expected`.
    size_t row = 0;
    for (const RowBatch& batch : batches) {
      sizes.push_back(batch.size());
      for (size_t r = 0; r < batch.size(); ++r, ++row) {
        RowView view = batch.Row(r);
        for (size_t f = 0; f < view.Fields().size(); ++f)
          EXPECT_EQ(view.Text(f), expected[row][f]) << "row " << row << " field " << f;
      }
    }
    EXPECT_EQ(sizes, c.sizes) << c.max_rows << " rows, " << c.max_bytes << " bytes";
  }
  write_.Commit();
}

// The year check is only a lower bound; the pattern requires the four fraction digits that
// Timestamp::ToString writes.
TEST_F(StatementTest, ServerTimeIsTheServersClock) {
  Timestamp now = ServerTime(write_.Start());
  EXPECT_GE(now.year, 2024);
  EXPECT_TRUE(std::regex_match(now.ToString(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{4})")))
      << now.ToString();
}

}  // namespace
}  // namespace db
