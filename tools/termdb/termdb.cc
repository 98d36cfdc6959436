// Term database creation and demo data; see termdb.h.
#include "tools/termdb/termdb.h"

#include <cstdio>
#include <random>
#include <stdexcept>

#include "db/script.h"
#include "db/statement.h"
#include "termdb_schema.h"

namespace termdb {

namespace {

using db::ParamValue;
using db::Statement;
using db::Transaction;

// One province row used by the demo data: code opens each workstation code of that province, name
// fills PROVINCENAME and the SMS area, and city starts the address and region texts.
struct Province {
  const char* code;
  const char* name;
  const char* city;
};

// FillDemoData indexes this table with n % 5 for deliveries and messages and takes entry 0 for
// every order address, so it must keep at least five entries.
constexpr Province kProvinces[] = {
    {"11", "北京", "北京市海淀区"}, {"12", "天津", "天津市南开区"}, {"31", "上海", "上海市徐汇区"},
    {"44", "广东", "广州市天河区"}, {"51", "四川", "成都市武侯区"},
};

// One row of tbsysdistricts; entries are inserted exactly as listed, with no check for repeats, so
// counts.grants equals the number of entries.
struct Grant {
  const char* user;
  const char* province;
};

// 李娜 holds province 31 twice; 赵敏 holds nothing.
constexpr Grant kGrants[] = {
    {"张伟", "11"}, {"张伟", "12"}, {"李娜", "31"}, {"李娜", "31"},
    {"李娜", "44"}, {"王强", "44"}, {"王强", "51"}, {"王强", "11"},
};
// FillDemoData reaches these with pick(0, 2) and n % 3, so only the first three entries are ever
// chosen there.
constexpr const char* kOperators[] = {"张伟", "李娜", "王强", "赵敏"};

// A product row; code and type are reused by orders, deliveries, stock rows and the per-type
// attribute rows.
struct Product {
  const char* code;
  const char* type;
  const char* alias;
  const char* type_label;
  int price;  // raw money, 1/10000
};

// Orders and deliveries pick from this table with n % 5, so its five entries are all required. The
// first letter of type also picks the unit price for workstation terms: 'X' gives 8000 and any
// other letter gives 12000.
constexpr Product kProducts[] = {
    {"XS01", "XSB", "小学生报低年级版", "周报", 8000},
    {"XS02", "XSB", "小学生报高年级版", "周报", 8000},
    {"ZX01", "ZXB", "中学生报初中版", "周报", 12000},
    {"ZX02", "ZXB", "中学生报高中版", "周报", 12000},
    {"JS01", "JSB", "教师周刊", "月刊", 25000},
};

// Indexed by pick(0, 7) and n % 8, so the table needs eight entries.
constexpr const char* kNames[] = {"刘洋", "陈静", "杨帆", "黄磊", "周婷", "吴刚", "徐丽", "孙浩"};
// Indexed by pick(0, 5) and n % 6, so the table needs six entries.
constexpr const char* kStreets[] = {"学院路", "人民路", "中山路", "解放路", "建设路", "新华路"};
// Indexed by pick(0, 3), so the table needs four entries.
constexpr const char* kContracts[] = {"宣传品合同", "标准发行合同", "目标奖励合同", "阶梯费率合同"};

// Formats raw money, in units of 1/10000, as a decimal with exactly four fraction digits. The sign
// is written separately and the magnitude is split by 10000. For example, 8000 gives "0.8000" and
// -12345 gives "-1.2345".
std::string Money(std::int64_t raw) {
  char text[40];
  std::snprintf(text, sizeof text, "%s%lld.%04lld", raw < 0 ? "-" : "",
                static_cast<long long>((raw < 0 ? -raw : raw) / 10000),
                static_cast<long long>((raw < 0 ? -raw : raw) % 10000));
  return text;
}

// Always passes three long long values, and the format uses only the ones it names. Every
// conversion must therefore be %lld. Output longer than 63 characters is cut off by snprintf.
std::string Format(const char* format, long long a, long long b = 0, long long c = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Days 0.. from 2014-09-01 as a date text.
std::string Date(int day, const char* time = nullptr) {
  // Month lengths start at September and add up to 365, with a 28-day February, so one demo year
  // runs from 2014-09-01 to 2015-08-31.
  static const int kMonthDays[] = {30, 31, 30, 31, 31, 28, 31, 30, 31, 30, 31, 31};  // from Sep
  static const int kMonths[] = {9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8};
  // Days past one year wrap around. Then whole months are subtracted until the rest fits: day 120
  // leaves 29 after September to November, giving "2014-12-30".
  day %= 365;
  int m = 0;
  while (day >= kMonthDays[m]) day -= kMonthDays[m++];
  // Months 9 to 12 belong to 2014 and months 1 to 8 to 2015.
  int year = kMonths[m] >= 9 ? 2014 : 2015;
  char text[40];
  // When a time is given it follows the date after one space, for example "2014-09-01 10:00:00".
  // Without one, the text is the date alone.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d%s%s", year, kMonths[m], day + 1,
                time ? " " : "", time ? time : "");
  return text;
}

// Runs `sql` with named values in `transaction`.
class Inserter {
 public:
  // The statement is prepared once, and each Run executes it again with the values set so far, so
  // one Inserter serves every row of its table.
  Inserter(Transaction& transaction, const std::string& sql)
      : transaction_(transaction), statement_(transaction, sql) {}
  Inserter& Set(const char* name, ParamValue value) {
    statement_.SetParam(name, std::move(value));
    return *this;
  }
  // rows_ is increased only after Execute returns, so a throwing Execute is not counted.
  void Run() {
    statement_.Execute(transaction_);
    ++rows_;
  }
  // Counts successful Run calls, which FillDemoData reports as row counts.
  std::int64_t Rows() const { return rows_; }

 private:
  // Held by reference, so the Inserter must not outlive the transaction it was built with.
  Transaction& transaction_;
  Statement statement_;
  std::int64_t rows_ = 0;
};

// Turns a literal into a std::string before it is passed to Set as a value.
std::string Text(const char* text) { return std::string(text); }

}  // namespace

// Returns the same schema script that CreateTermDatabase runs on a new database.
const char* SchemaSql() { return kSchemaSql; }

// Only values that fit the name pattern are accepted. The year is padded to two digits, so year 14
// and term 2 give "QUARTZMEADOW142.fdb" and year 5 and term 1 give "QUARTZMEADOW051.fdb".
std::string TermFileName(int year, int term) {
  if (year < 0 || year > 99 || term < 0 || term > 9) {
    throw std::invalid_argument("term must be two year digits and one term digit");
  }
  char text[32];
  std::snprintf(text, sizeof text, "QUARTZMEADOW%02d%d.fdb", year, term);
  return text;
}

// Creates the empty database first, then attaches with a copy of params plus lc_ctype=UTF8 and
// runs the schema script. The caller's params stay unchanged.
void CreateTermDatabase(const std::string& database_name, const std::vector<std::string>& params) {
  db::CreateDatabase(database_name, params);
  db::Connection connection("termdb");
  connection.SetDatabaseName(database_name);
  std::vector<std::string> attach = params;
  attach.push_back("lc_ctype=UTF8");
  connection.SetParams(attach);
  db::RunScript(connection, kSchemaSql);
}

DemoCounts FillDemoData(db::Connection& connection, const DemoSize& size) {
  DemoCounts counts;
  // The fixed seed makes the demo data repeat exactly for the same DemoSize. Every value depends
  // on how many pick calls came before it, so adding, removing or reordering a pick changes all
  // later rows.
  std::mt19937 random(142);
  // Both bounds are inclusive: pick(0, 1) yields 0 or 1.
  auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // All demo rows go into this single transaction and become visible only when Commit runs at the
  // end.
  Transaction tr(connection, db::BuildTpb({"write", "wait", "concurrency"}));

  Inserter grant(tr, "INSERT INTO tbsysdistricts (USERNAME, provincecode) VALUES (:u, :p)");
  for (const Grant& g : kGrants) grant.Set("u", Text(g.user)).Set("p", Text(g.province)).Run();
  counts.grants = grant.Rows();

  // Products are inserted but not reported in DemoCounts.
  Inserter product(tr,
                   "INSERT INTO TBPRODUCT (PRODUCTCODE, PRODUCTTYPE, PRODUCTALIAS, TYPESTR) "
                   "VALUES (:c, :t, :a, :s)");
  for (const Product& p : kProducts) {
    product.Set("c", Text(p.code)).Set("t", Text(p.type)).Set("a", Text(p.alias));
    product.Set("s", Text(p.type_label)).Run();
  }

  Inserter station(tr,
                   "INSERT INTO TBSYSWORKSTATION (WORKSTATIONCODE, PROVINCENAME, PHONE, NAME, "
                   "IDCARD, ISSMS, ISSTOP, QQ, EMAIL, MEMOS) VALUES (:w, :pn, :ph, :n, :id, "
                   ":sms, :stop, :qq, :mail, :memo)");
  Inserter terms(tr,
                 "INSERT INTO TBSYSWDISCOUNT (WORKSTATIONCODE, PRODUCTTYPE, PROVINCEREGION, "
                 "POPULATIONS, DISCOUNT, ISFB, ISMONEYPRIORITY, FREEPAPER, UNITPRICE, "
                 "UNSUBSCRIBEDATE, PAPERBACK, BACKPENALTY, INDICATOR1, INDICATOR2, CONTRACTNAME, "
                 "USERNAME, UPDATETIME) VALUES (:w, :t, :region, :pop, :disc, :fb, :mp, :free, "
                 ":price, :unsub, :back, :penalty, :i1, :i2, :contract, :u, :upd)");
  Inserter address(tr,
                   "INSERT INTO TBSYSWORKSTATIONADDRESS (WORKSTATIONCODE, ADDRESSEE, ADDRESS, "
                   "TELEPHONE, POSTALCODE, USERNAME, XIAN, AUTOID) VALUES (:w, :who, :addr, "
                   ":tel, :post, :u, :xian, :id)");
  // Collects every workstation code in insert order. Orders choose from it at random, while
  // payments and deliveries go through it with n % size.
  std::vector<std::string> stations;
  for (const Province& province : kProvinces) {
    for (int i = 1; i <= size.workstations_per_province; ++i) {
      // The province code followed by the station number in six digits: province "11" and i = 3
      // give "11000003".
      std::string code = std::string(province.code) + Format("%06lld", i);
      stations.push_back(code);
      const char* name = kNames[pick(0, 7)];
      station.Set("w", code).Set("pn", Text(province.name));
      station.Set("ph", Format("13%09lld", pick(0, 999999999))).Set("n", Text(name));
      station.Set("id", Format("%06lld19800101%04lld", pick(110000, 659999), pick(0, 9999)));
      // Every seventh station of a province is marked as stopped.
      station.Set("sms", std::int64_t{pick(0, 1)}).Set("stop", std::int64_t{i % 7 == 0});
      station.Set("qq", Format("%lld", pick(10000, 99999999)));
      station.Set("mail", Format("ws%lld@example.cn", i)).Set("memo", Text("示例发行站"));
      station.Run();
      // Each station gets two terms rows, one per listed type; type JSB gets none.
      for (const char* type : {"XSB", "ZXB"}) {
        terms.Set("w", code).Set("t", Text(type)).Set("region", Text(province.city));
        terms.Set("pop", std::int64_t{pick(5000, 200000)}).Set("disc", std::int64_t{pick(60, 90)});
        terms.Set("fb", std::int64_t{pick(0, 1)}).Set("mp", std::int64_t{pick(0, 1)});
        terms.Set("free", std::int64_t{pick(0, 10)}).Set("price", Money(type[0] == 'X' ? 8000 : 12000));
        terms.Set("unsub", Date(120)).Set("back", std::int64_t{pick(0, 50)});
        // The penalty is at most 500 * 100 = 50000 raw, which Money prints as "5.0000".
        terms.Set("penalty", Money(pick(0, 500) * 100)).Set("i1", double(pick(100, 3000)));
        terms.Set("i2", double(pick(3000, 8000))).Set("contract", Text(kContracts[pick(0, 3)]));
        terms.Set("u", Text(kOperators[pick(0, 2)])).Set("upd", Date(pick(0, 30), "10:00:00"));
        terms.Run();
      }
      // Odd-numbered stations get two addresses and even-numbered ones get one. AUTOID counts from
      // 1 within each station.
      for (int a = 1; a <= 1 + i % 2; ++a) {
        address.Set("w", code).Set("who", Text(kNames[pick(0, 7)]));
        address.Set("addr", std::string(province.city) + kStreets[pick(0, 5)] +
                                Format("%lld号", pick(1, 300)));
        address.Set("tel", Format("0%lld%07lld", pick(10, 99), pick(0, 9999999)));
        address.Set("post", Format("%06lld", pick(100000, 999999))).Set("u", Text("张伟"));
        address.Set("xian", Text("示例县")).Set("id", std::int64_t{a}).Run();
      }
    }
  }
  // Equals the number of provinces times workstations_per_province.
  counts.workstations = static_cast<std::int64_t>(stations.size());

  Inserter order(tr,
                 "INSERT INTO TBORDER (ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, "
                 "ORDERDATE, ORDERADDRESSEE, ORDERTEL, ORDERADDRESS, ORDERPOSTCODE, "
                 "ORDERPRODUCTSE, ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, "
                 "SUPPORTPRODUCTCOUNT, DISCOUNT, UNITCOUNT, UNITPRICE, UPDATETIME, TOTALPRICE, "
                 "REALMONEY, CGFLAG, ORDERTYPE, ORDERFLAG, DELIVERYNUM, DELIVERYNUMLIST, "
                 "ORDERSTATE, ORDERCHECK, USERNAME, USERNAME2, CHECKTIME, ORDERREMARK, XIAN) "
                 "VALUES (:code, :w, :type, :product, :date, :who, :tel, :addr, :post, :se, "
                 ":begin, :end, :copies, :support, :disc, :units, :price, :upd, :total, :real, "
                 ":cg, :otype, :flag, :dnum, :dlist, :state, :checked, :u, :u2, :ctime, :remark, "
                 ":xian)");
  Inserter money_auto(tr,
                      "INSERT INTO TBMONEYAUTO (ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, "
                      "PRODUCTCODE, REALPRICE, BREACHFLAG, USERNAME, TIMEAUTO, MEMOAUTO, "
                      "ZHANGSHU, DISCOUNT, UNITCOUNT, UNITPRICE) VALUES (:code, :w, :type, "
                      ":product, :real, :breach, :u, :time, :memo, :sheets, :disc, :units, "
                      ":price)");
  for (int n = 0; n < size.orders; ++n) {
    // Products cycle in table order, so order n uses product n % 5.
    const Product& p = kProducts[n % 5];
    const std::string& w = stations[static_cast<size_t>(pick(0, static_cast<int>(stations.size()) - 1))];
    int begin = pick(1, 10);
    int end = begin + pick(0, 15);
    int copies = pick(1, 200);
    int discount = pick(60, 100);
    // Copies times issues times unit price. For example, 10 copies of issues 3 to 5 at 8000 give
    // 240000 ("24.0000"), and a discount of 80 makes the real money 192000 ("19.2000").
    std::int64_t total = std::int64_t{copies} * (end - begin + 1) * p.price;
    int state = n % 5;       // every state
    int type = (n / 5) % 5;  // every type, crossed with every state
    // Codes number orders from 1, as in DD14200000001 for n = 0. Deliveries and stock details
    // build codes the same way to refer to orders.
    std::string code = Format("DD142%08lld", n + 1);
    order.Set("code", code).Set("w", w).Set("type", Text(p.type)).Set("product", Text(p.code));
    order.Set("date", Date(n % 120)).Set("who", Text(kNames[n % 8]));
    order.Set("tel", Format("13%09lld", pick(0, 999999999)));
    order.Set("addr", std::string(kProvinces[0].city) + kStreets[n % 6] + Format("%lld号", n % 300 + 1));
    order.Set("post", Format("%06lld", pick(100000, 999999))).Set("se", Text(n % 2 ? "A" : "B"));
    order.Set("begin", std::int64_t{begin}).Set("end", std::int64_t{end});
    order.Set("copies", std::int64_t{copies}).Set("support", std::int64_t{copies / 20});
    order.Set("disc", std::int64_t{discount}).Set("units", std::int64_t{1});
    order.Set("price", Money(p.price)).Set("upd", Date(n % 120, "09:30:00.1234"));
    order.Set("total", Money(total)).Set("real", Money(total * discount / 100));
    order.Set("cg", std::int64_t{n % 2}).Set("otype", std::int64_t{type});
    order.Set("flag", std::int64_t{0});
    // Orders in state 0 get null delivery numbers. Every other state gets the same FH number in
    // both columns.
    order.Set("dnum", state >= 1 ? ParamValue(Format("FH%08lld", n + 1)) : ParamValue());
    order.Set("dlist", state >= 1 ? ParamValue(Format("FH%08lld", n + 1)) : ParamValue());
    order.Set("state", std::int64_t{state}).Set("checked", std::int64_t{n % 3});
    order.Set("u", Text(kOperators[n % 3]));
    // The second user and check time are set only where checked = n % 3 is 1. Orders with checked
    // 0 or 2 leave both null.
    order.Set("u2", n % 3 == 1 ? ParamValue(Text("王强")) : ParamValue());
    order.Set("ctime", n % 3 == 1 ? ParamValue(Date(n % 120, "16:00:00")) : ParamValue());
    order.Set("remark", n % 11 == 0 ? ParamValue(Text("加急")) : ParamValue());
    order.Set("xian", Text("示例县")).Run();
    // Every fourth order also gets an automatic money record with the same real money. Orders
    // where n % 40 == 0, which are all among these, are flagged as breaches.
    if (n % 4 == 0) {
      money_auto.Set("code", code).Set("w", w).Set("type", Text(p.type));
      money_auto.Set("product", Text(p.code)).Set("real", Money(total * discount / 100));
      money_auto.Set("breach", std::int64_t{n % 40 == 0}).Set("u", Text(kOperators[n % 3]));
      money_auto.Set("time", Date(n % 120, "12:00:00")).Set("memo", Text("自动扣款"));
      money_auto.Set("sheets", std::int64_t{copies}).Set("disc", std::int64_t{discount});
      money_auto.Set("units", std::int64_t{1}).Set("price", Money(p.price)).Run();
    }
  }
  counts.orders = order.Rows();
  counts.money_auto = money_auto.Rows();

  Inserter payment(tr,
                   "INSERT INTO TBMONEYDETAIL (MONEYDETAILCODE, WORKSTATIONCODE, PRODUCTTYPE, "
                   "PAYDATE, PAYER, PAYREALITY, CHECKED, CHECKER, CHECKTIME, MENOYTYPEID1, "
                   "MENOYTYPEID2, USERNAME, MENOYREMARK) VALUES (:code, :w, :type, :date, :payer, "
                   ":amount, :checked, :checker, :ctime, :t1, :t2, :u, :remark)");
  // At least 50 payments, otherwise a quarter of the orders: 1000 orders give 250 and 100 orders
  // give 50.
  int payments = std::max(50, size.orders / 4);
  for (int n = 0; n < payments; ++n) {
    // Even payments are checked and get a checker and check time. Odd payments leave both null.
    bool checked = n % 2 == 0;
    payment.Set("code", Format("JK142%08lld", n + 1));
    payment.Set("w", stations[static_cast<size_t>(n) % stations.size()]);
    payment.Set("type", Text(n % 2 ? "XSB" : "ZXB")).Set("date", Date(n % 150));
    // Whole amounts plus one half: pick 100 gives 1000000 + 5000 raw, printed as "100.5000".
    payment.Set("payer", Text(kNames[n % 8])).Set("amount", Money(pick(100, 50000) * 10000 + 5000));
    payment.Set("checked", std::int64_t{checked});
    payment.Set("checker", checked ? ParamValue(Text("王强")) : ParamValue());
    payment.Set("ctime", checked ? ParamValue(Date(n % 150, "17:30:00")) : ParamValue());
    payment.Set("t1", std::int64_t{n % 3}).Set("t2", std::int64_t{n % 2});
    payment.Set("u", Text(kOperators[n % 3])).Set("remark", Text("银行转账")).Run();
  }
  counts.payments = payment.Rows();

  Inserter delivery(tr,
                    "INSERT INTO TBPRODUCTDELIVERY (DELIVERYCODE2, WORKSTATIONCODE, "
                    "SPECIALLINEDATE, PROCESSTIME, POSTCODE, TELEPHONE, ADDRESSEE, PRODUCTCODE, "
                    "PRODUCTSE, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, ORDERTYPE, USERNAME, PRINTNUM, "
                    "ADDRESS, ORDERCODES) VALUES (:guid, :w, :line, :processed, :post, :tel, "
                    ":who, :product, :se, :copies, :support, :otype, :u, :printed, :addr, "
                    ":orders)");
  // At least 20 deliveries, otherwise a tenth of the orders.
  int deliveries = std::max(20, size.orders / 10);
  for (int n = 0; n < deliveries; ++n) {
    // Sixteen random bytes, which may include zeros. The explicit length keeps any embedded zero
    // bytes in the string.
    std::string guid(16, '\0');
    for (char& b : guid) b = static_cast<char>(pick(0, 255));
    bool printed = n % 3 == 0;
    delivery.Set("guid", guid).Set("w", stations[static_cast<size_t>(n) % stations.size()]);
    delivery.Set("line", Date(n % 120, "08:00:00"));
    delivery.Set("processed", printed ? ParamValue(Date(n % 120, "15:00:00")) : ParamValue());
    delivery.Set("post", Format("%06lld", pick(100000, 999999)));
    delivery.Set("tel", Format("13%09lld", pick(0, 999999999))).Set("who", Text(kNames[n % 8]));
    delivery.Set("product", Text(kProducts[n % 5].code)).Set("se", Text("A"));
    delivery.Set("copies", std::int64_t{pick(10, 500)}).Set("support", std::int64_t{pick(0, 10)});
    delivery.Set("otype", std::int64_t{n % 5}).Set("u", Text(kOperators[n % 3]));
    delivery.Set("printed", std::int64_t{printed ? 1 : 0});
    delivery.Set("addr", std::string(kProvinces[n % 5].city) + kStreets[n % 6] + "1号");
    // Delivery n lists orders 2n+1 and 2n+2, so n = 0 gives "DD14200000001,DD14200000002".
    delivery.Set("orders", Format("DD142%08lld,DD142%08lld", n * 2 + 1, n * 2 + 2)).Run();
  }
  counts.deliveries = delivery.Rows();

  Inserter inout(tr,
                 "INSERT INTO TBPRODUCTINOUT (PRODUCTCODE, PRODUCTDATE, PRODUCTNUMS, PRODUCTCOUNT, "
                 "SUPPORTPRODUCTCOUNT, USERNAME, PRODUCTREMARK) VALUES (:p, :d, :nums, :c, :s, :u, "
                 ":r)");
  Inserter details(tr,
                   "INSERT INTO TBPRODUCTDETAILS (PRODUCTDATE, PRODUCTCODE, PRODUCTNUM, "
                   "PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, SOURCECODE) VALUES (:d, :p, :num, :c, :s, "
                   ":src)");
  // Each product gets 20 weekly issues of both stock movement and detail rows. Issue 1 falls on
  // day 7, which is 2014-09-08. These rows are not counted in DemoCounts.
  for (const Product& p : kProducts) {
    for (int issue = 1; issue <= 20; ++issue) {
      inout.Set("p", Text(p.code)).Set("d", Date(issue * 7, "07:00:00"));
      inout.Set("nums", Format("%lld", issue)).Set("c", std::int64_t{pick(5000, 20000)});
      inout.Set("s", std::int64_t{pick(0, 300)}).Set("u", Text("李娜"));
      // The remark alternates between odd and even issues.
      inout.Set("r", Text(issue % 2 ? "入库" : "出库")).Run();
      details.Set("d", Date(issue * 7)).Set("p", Text(p.code)).Set("num", std::int64_t{issue});
      details.Set("c", std::int64_t{pick(5000, 20000)}).Set("s", std::int64_t{pick(0, 300)});
      // The source codes reuse order numbers 1 to 20, whatever the order count.
      details.Set("src", Format("DD142%08lld", issue)).Run();
    }
  }

  // One attribute row per product, with the same fixed texts apart from type, code and alias.
  Inserter attributes(tr,
                      "INSERT INTO TBBAOZHICB (PRODUCTTYPE, PRODUCTBANBEN, PRODUCTNJ, PRODUCTDA, "
                      "PRODUCTHD, CBQB, PRODUCTMEMO) VALUES (:t, :b, :nj, :da, :hd, :cbqb, :m)");
  for (const Product& p : kProducts) {
    attributes.Set("t", Text(p.type)).Set("b", Text(p.code)).Set("nj", Text("1-3"));
    attributes.Set("da", Text("A")).Set("hd", Text("H1")).Set("cbqb", Text("全学期"));
    attributes.Set("m", Text(p.alias)).Run();
  }

  Inserter announcement(tr,
                        "INSERT INTO TBANNOUNCEMENT (ANNOUNCEMENTCODE, USERNAME, "
                        "ANNOUNCEMENTDATE, ANNOUNCEMENT) VALUES (:c, :u, :d, :text)");
  const char* notices[] = {"本学期征订工作开始", "请各站核对订单", "第5期延期发货",
                           "请于月底前回款", "寒假停刊通知"};
  // Five announcements with dates 20 days apart, starting 2014-09-01.
  for (int n = 0; n < 5; ++n) {
    announcement.Set("c", Format("GG142%08lld", n + 1)).Set("u", Text(kOperators[n % 3]));
    announcement.Set("d", Date(n * 20, "09:00:00")).Set("text", Text(notices[n])).Run();
  }

  Inserter sms(tr,
               "INSERT INTO TBSMSSend (SMSTYPE, SMSSEND, SMSSTATUS, MOBILEAREA, NAME, SMSTEL, "
               "SMSTIME, SMSTEXT, USERNAME) VALUES (:type, :sent, :status, :area, :name, :tel, "
               ":time, :text, :u)");
  for (int n = 0; n < 12; ++n) {
    // Every third message is a received one (type 1). Of the others, even n are marked sent and
    // odd n pending: n = 0 is received, n = 2 sent and n = 1 pending.
    bool received = n % 3 == 0;
    sms.Set("type", std::int64_t{received}).Set("sent", std::int64_t{!received && n % 2 == 0});
    sms.Set("status", Text(received ? "已接收" : n % 2 == 0 ? "已发送" : "待发送"));
    sms.Set("area", Text(kProvinces[n % 5].name)).Set("name", Text(kNames[n % 8]));
    sms.Set("tel", Format("13%09lld", pick(0, 999999999))).Set("time", Date(n * 9, "11:11:11"));
    sms.Set("text", Text(received ? "报纸已收到" : "请确认本期到货数量")).Set("u", Text("张伟"));
    sms.Run();
  }
  counts.messages = sms.Rows();

  // Counts are returned only after the commit succeeds. An exception from any earlier insert
  // leaves this function before the commit.
  tr.Commit();
  return counts;
}

}  // namespace termdb
