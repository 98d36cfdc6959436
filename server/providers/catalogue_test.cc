// Every provider of the catalogue against a real term database with demo
// rows: its packet's field list matches its description (names, order,
// kinds, widths from the columns, flags, defaults, read-only mark), and each
// of its own statements prepares against the schema and binds only fields.
// A typo in a description fails here, not in a client.
#include <gtest/gtest.h>

#include <set>

#include "db/testing.h"
#include "server/providers/dataset_provider.h"
#include "server/session_connections.h"
#include "tools/termdb/termdb.h"

namespace brevant {
namespace {

using nlohmann::json;

// The packet's head as the provider writes it.
class HeadOnly : public remote::PacketSink {
 public:
  // Begin keeps the field list and read-only mark exactly as the provider sends them, so the tests
  // can compare the packet's head with the provider's description.
  void Begin(const std::vector<remote::FieldDesc>& fields, bool read_only) override {
    this->fields = fields;
    this->read_only = read_only;
  }
  // Each row is written into one scratch string that is cleared first, so reading a whole provider
  // never holds more than one row's text.
  remote::JsonWriter& BeginRow() override {
    text_.clear();
    return w_;
  }
  void EndRow() override { ++rows; }
  void End(bool) override {}

  // The packet's fields in the order the provider sent them; empty until Begin is called.
  std::vector<remote::FieldDesc> fields;
  bool read_only = false;
  // Counts EndRow calls, one per row written.
  long rows = 0;

 private:
  std::string text_;
  // Declared after text_ so that text_ is already constructed when the writer is bound to it,
  // because members are initialised in declaration order.
  remote::JsonWriter w_{text_};
};

// Names are compared in upper case: parameter names, column aliases and declared field names may
// differ only in case. The cast to unsigned char keeps toupper defined for bytes above 127.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class CatalogueTest : public ::testing::Test {
 protected:
  // One database serves the whole suite: it creates the term schema in a temporary folder and
  // fills demo rows (200 orders, two workstations for each province) through a local connection
  // that ends with this scope.
  static void SetUpTestSuite() {
    db::testing::PrepareEngineForTests();
    // Held through static pointers because they must outlive every test of the suite;
    // TearDownTestSuite frees them.
    folder_ = new db::testing::TempFolder();
    database_ = new std::string((folder_->Path() / "QUARTZMEADOW142.fdb").string());
    termdb::CreateTermDatabase(*database_, db::testing::TestParams());
    db::Connection c("demo");
    c.SetDatabaseName(*database_);
    c.SetParams(db::testing::TestParams());
    termdb::DemoSize size;
    size.orders = 200;
    size.workstations_per_province = 2;
    termdb::FillDemoData(c, size);
  }
  static void TearDownTestSuite() {
    delete database_;
    delete folder_;
  }
  // Each test points its session's connection at the shared database file before any transaction
  // starts.
  void SetUp() override {
    connection_.SetDatabaseName(*database_);
    connection_.SetParams(db::testing::TestParams());
  }

  // The default the database declares for relation.column or its domain.
  std::optional<std::string> DatabaseDefault(const std::string& relation,
                                             const std::string& column) {
    // Reads the column's own default, falling back to its domain's, and normalises it with
    // DefaultExpression as the dataset does. For example, a source of "DEFAULT 'NOW'" gives "now",
    // and a missing row or NULL source gives nullopt.
    db::Transaction& tr = read_.Start();
    db::Statement s(
        tr,
        "SELECT COALESCE(rf.RDB$DEFAULT_SOURCE, f.RDB$DEFAULT_SOURCE) FROM "
        "RDB$RELATION_FIELDS rf JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = "
        "rf.RDB$FIELD_SOURCE WHERE rf.RDB$RELATION_NAME = :R AND rf.RDB$FIELD_NAME = :C");
    s.SetParam("R", relation);
    s.SetParam("C", column);
    db::Cursor cursor = s.Open(tr);
    if (!cursor.Next() || cursor.IsNull(0)) return std::nullopt;
    return DefaultExpression(cursor.Text(0));
  }

  static db::testing::TempFolder* folder_;
  static std::string* database_;
  // DBCon of a session, with the session's own transaction profiles.
  TSessionConnections session_;
  // These references depend on session_ being constructed first, which its earlier declaration
  // ensures; read_ and write_ are both taken on connection_.
  db::Connection& connection_ = session_.DBCon();
  db::TransactionSlot& read_ = session_.ReadTransaction(connection_);
  db::TransactionSlot& write_ = session_.UpdateTransaction(connection_);
};
db::testing::TempFolder* CatalogueTest::folder_ = nullptr;
std::string* CatalogueTest::database_ = nullptr;

// Compares the whole list, so a missing, doubled or reordered provider fails.
TEST_F(CatalogueTest, PublishesEveryProviderOnceInItsOrder) {
  std::vector<std::string> names;
  for (const ProviderDescription& d : ProviderCatalogue()) names.push_back(d.provider_name);
  const std::vector<std::string> expected = {"dspComQuery",
                                             "dspComQuery2",
                                             "dspOrder",
                                             "dspOrderCheck",
                                             "dspOrderChange",
                                             "dspOrderDelivery",
                                             "dspVWorkerProductCount",
                                             "dspMoneyList",
                                             "dspMoneyAuto",
                                             "dspMoneyDetail",
                                             "dspMoneyDetail2",
                                             "dspProductDelivery",
                                             "dspProductDeliveryPrint",
                                             "dspProductInOut",
                                             "dspProductDetails",
                                             "dspBAOZHICB",
                                             "dspWorkstation",
                                             "dspWDiscount",
                                             "dspWAddress",
                                             "dspAnnouncement",
                                             "dspSMSend",
                                             "dspBaseInfo"};
  EXPECT_EQ(names, expected);
}

TEST_F(CatalogueTest, PacketsMatchTheirDescriptionsAndStatementsFitTheSchema) {
  std::size_t declared_fields_checked = 0;
  for (const ProviderDescription& d : ProviderCatalogue()) {
    SCOPED_TRACE(d.provider_name);
    TDataSet dataset(d, connection_, read_, write_);
    TDataSetProvider provider(dataset);
    // A provider with no select of its own, such as dspBaseInfo, is not read; only its own
    // statements are checked below.
    if (!d.select_sql.empty()) {
      // Every read parameter gets a value: the operator with a granted
      // province, others null (the statement still runs).
      remote::ReadRequest request;
      // OWNERNAME gets an operator who has a granted province, so the joined selects return rows;
      // every other parameter is bound as null.
      for (const db::FieldDesc& p : dataset.Prepared().ParamFields())
        request.params[p.name] = Upper(p.name) == "OWNERNAME" ? json("李娜") : json();
      HeadOnly head;
      ASSERT_NO_THROW(provider.Read(request, head));
      EXPECT_EQ(head.read_only, (d.options & poReadOnly) != 0);
      // The prepared select's columns after Read has opened it, used to look up the width and
      // source of each declared field.
      std::vector<db::FieldDesc> columns = dataset.Prepared().Fields();
      // Without a field table the packet carries every column as described, so there is no
      // declaration to compare against.
      if (!d.fields.empty()) {
        // An assertion, not an expectation, because the loop below indexes head.fields by the
        // declaration's positions.
        ASSERT_EQ(head.fields.size(), d.fields.size());
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
          const DeclaredField& declared = d.fields[i];
          const remote::FieldDesc& sent = head.fields[i];
          SCOPED_TRACE(declared.name);
          EXPECT_EQ(sent.name, declared.name);
          EXPECT_EQ(sent.kind, declared.kind) << "the column's kind differs from the declared one";
          EXPECT_EQ(sent.flags, declared.flags);
          // The column is matched by alias, ignoring case, which is the same rule Open uses to
          // place a declared field.
          auto column = std::find_if(columns.begin(), columns.end(), [&](const db::FieldDesc& c) {
            return Upper(c.alias) == Upper(declared.name);
          });
          ASSERT_NE(column, columns.end());
          // Only strings carry a width, and it must come from the column's character length; for
          // example, a VARCHAR(8) column must be sent with size 8.
          if (sent.kind == remote::FieldKind::kString) {
            EXPECT_EQ(sent.size, static_cast<int>(column->char_length));
          }
          std::optional<std::string> expected_default = declared.default_expression;
          // A database default replaces the declared one only when the provider takes database
          // defaults and the column belongs to a table; an expression column has an empty
          // relation.
          if (d.take_database_defaults && !column->relation.empty())
            if (auto from_db = DatabaseDefault(column->relation, column->name))
              expected_default = from_db;
          EXPECT_EQ(sent.default_expression, expected_default);
          ++declared_fields_checked;
        }
      }
    }
    // Own statements prepare, and bind fields (or their OLD_/NEW_ values).
    std::set<std::string> fields;
    for (const DeclaredField& f : d.fields) fields.insert(Upper(f.name));
    for (const std::string* sql : {&d.insert_sql, &d.update_sql, &d.delete_sql}) {
      if (sql->empty()) continue;
      // Each statement is prepared in the write transaction and rolled back before the next, so
      // nothing is changed.
      db::Transaction& tr = write_.Start();
      std::unique_ptr<db::Statement> statement;
      ASSERT_NO_THROW(statement = std::make_unique<db::Statement>(tr, *sql)) << *sql;
      // A provider without a field table, such as dspAnnouncement, only has its statements
      // prepared; there is no field list to check the parameters against.
      if (fields.empty()) continue;
      for (std::string name : statement->ParamNames()) {
        // OLD_ and NEW_ prefixes are removed only when the full name is not a field itself. For
        // example, :OLD_ADDRESS in the dspWAddress update is checked as ADDRESS. The length test
        // keeps a bare "OLD_" unchanged.
        if (!fields.count(name) && name.size() > 4 &&
            (name.rfind("OLD_", 0) == 0 || name.rfind("NEW_", 0) == 0))
          name = name.substr(4);
        EXPECT_TRUE(fields.count(name)) << ":" << name << " names no field in " << *sql;
      }
      // The statement is released before its transaction is rolled back.
      statement.reset();
      write_.Rollback();
    }
    // Closing the cursor and rolling back the read transaction give the next provider a fresh
    // start.
    dataset.Close();
    read_.Rollback();
  }
  // Not vacuous: the providers with a field table were read.
  EXPECT_GT(declared_fields_checked, 200u);
}

}  // namespace
}  // namespace brevant
