// The providers of money: the payment list of the operator's provinces, the
// automatic money records, and two append-only payment entries, one for each
// connection. dspMoneyDetail2 writes through DBCon2's own update transaction,
// so inside a CDSApplyUpdates batch on DBCon its rows commit by themselves.
//
// Statements keep their lines and blanks exactly; clang-format is kept off
// them.
#include "server/providers/catalogue_parts.h"

namespace brevant {
namespace {

using remote::FieldKind;
constexpr unsigned kDefault = remote::kDefaultProviderFlags;
constexpr unsigned kKey = remote::pfInUpdate | remote::pfInWhere | remote::pfInKey;

ProviderDescription MoneyList() {
  ProviderDescription d;
  d.provider_name = "dspMoneyList";
  d.update_mode = TUpdateMode::upWhereChanged;
  d.unidirectional = true;
  d.update_table = "TBMONEYDETAIL";
  d.key_fields = "MONEYDETAILCODE";
  // The own update finds the payment by the code's new value: a changed code
  // would lose the edit or overwrite another payment.
  d.key_changes_refused = true;
  // clang-format off
  d.select_sql =
      "select MONEYDETAILCODE, WORKSTATIONCODE, PRODUCTTYPE, PAYDATE, PAYER, PAYREALITY, CHECKED, CHECKER, CHECKTIME, MENOYTYPEID1,\n"
      "       MENOYTYPEID2, a.USERNAME, MENOYREMARK\n"
      "from TBMONEYDETAIL  a\n"
      "inner join tbsysdistricts b on a.provincecode=b.provincecode and b.username= :OwnerName";
  d.insert_sql =
      "insert into TBMONEYDETAIL (MONEYDETAILCODE, WORKSTATIONCODE, PRODUCTTYPE, PAYDATE, PAYER, PAYREALITY, CHECKED, CHECKER,\n"
      "                           CHECKTIME, MENOYTYPEID1, MENOYTYPEID2, USERNAME, MENOYREMARK)\n"
      "values (:MONEYDETAILCODE, :WORKSTATIONCODE, :PRODUCTTYPE, :PAYDATE, :PAYER, :PAYREALITY, :CHECKED, :CHECKER, :CHECKTIME,\n"
      "        :MENOYTYPEID1, :MENOYTYPEID2, :USERNAME, :MENOYREMARK)  ";
  d.update_sql =
      "update TBMONEYDETAIL\n"
      "set WORKSTATIONCODE = :WORKSTATIONCODE,\n"
      "    PRODUCTTYPE = :PRODUCTTYPE,\n"
      "    PAYDATE = :PAYDATE,\n"
      "    PAYER = :PAYER,\n"
      "    PAYREALITY = :PAYREALITY,\n"
      "    CHECKED = :CHECKED,\n"
      "    CHECKER = :CHECKER,\n"
      "    CHECKTIME = :CHECKTIME,\n"
      "    MENOYTYPEID1 = :MENOYTYPEID1,\n"
      "    MENOYTYPEID2 = :MENOYTYPEID2,\n"
      "    USERNAME = :USERNAME,\n"
      "    MENOYREMARK = :MENOYREMARK\n"
      "where (MONEYDETAILCODE = :MONEYDETAILCODE)   ";
  d.delete_sql =
      "delete from TBMONEYDETAIL\n"
      "where (MONEYDETAILCODE = :MONEYDETAILCODE)   ";
  // clang-format on
  d.fields = {
      {"MONEYDETAILCODE", FieldKind::kString, 22, kKey},
      {"WORKSTATIONCODE", FieldKind::kString, 8},
      {"PRODUCTTYPE", FieldKind::kString, 4},
      {"PAYDATE", FieldKind::kDate, 0, kDefault, "now"},
      {"PAYER", FieldKind::kString, 5},
      {"PAYREALITY", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"CHECKED", FieldKind::kBoolean},
      {"CHECKER", FieldKind::kString, 4},
      {"CHECKTIME", FieldKind::kDateTime},
      {"MENOYTYPEID1", FieldKind::kInteger},
      {"MENOYTYPEID2", FieldKind::kInteger},
      {"USERNAME", FieldKind::kString, 4},
      {"MENOYREMARK", FieldKind::kString, 128},  // the column's 160 when it opens
  };
  return d;
}

ProviderDescription MoneyAuto() {
  ProviderDescription d;
  d.provider_name = "dspMoneyAuto";
  // clang-format off
  d.select_sql =
      "select ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, REALPRICE, BREACHFLAG, USERNAME, TIMEAUTO, MEMOAUTO, ZHANGSHU, DISCOUNT, UNITCOUNT, UNITPRICE\n"
      "from TBMONEYAUTO";
  d.insert_sql =
      "insert into TBMONEYAUTO ( ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, REALPRICE, BREACHFLAG,\n"
      "                         USERNAME, TIMEAUTO, MEMOAUTO, ZHANGSHU, DISCOUNT, UNITCOUNT, UNITPRICE)\n"
      "values (:ORDERCODE, :WORKSTATIONCODE, :PRODUCTTYPE, :PRODUCTCODE, :REALPRICE, :BREACHFLAG, :USERNAME,\n"
      "        :TIMEAUTO, :MEMOAUTO, :ZHANGSHU, :DISCOUNT, :UNITCOUNT, :UNITPRICE)";
  // clang-format on
  d.fields = {
      {"ORDERCODE", FieldKind::kString, 38},
      {"WORKSTATIONCODE", FieldKind::kString, 8},
      {"PRODUCTTYPE", FieldKind::kString, 4},
      {"PRODUCTCODE", FieldKind::kString, 4},
      {"REALPRICE", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"BREACHFLAG", FieldKind::kSmallInt},
      {"USERNAME", FieldKind::kString, 4},
      {"TIMEAUTO", FieldKind::kDateTime},
      {"MEMOAUTO", FieldKind::kString, 128},
      {"ZHANGSHU", FieldKind::kInteger},
      {"DISCOUNT", FieldKind::kInteger},
      {"UNITCOUNT", FieldKind::kSmallInt},
      {"UNITPRICE", FieldKind::kDecimal},
  };
  return d;
}

// Payment entry: the select never returns a row; clients append rows to the
// empty result and apply them.
ProviderDescription MoneyDetail(const char* name, const char* connection) {
  ProviderDescription d;
  d.provider_name = name;
  d.connection = connection;
  // clang-format off
  d.select_sql =
      "select MONEYDETAILCODE, WORKSTATIONCODE,  PRODUCTTYPE, PAYDATE, PAYER, PAYREALITY, CHECKED, CHECKER, CHECKTIME,\n"
      "       MENOYTYPEID1, MENOYTYPEID2, USERNAME, MENOYREMARK\n"
      "from TBMONEYDETAIL \n"
      "where 1=0";
  d.insert_sql =
      "insert into TBMONEYDETAIL (MONEYDETAILCODE, WORKSTATIONCODE,PRODUCTTYPE, PAYDATE, PAYER, PAYREALITY, CHECKED, CHECKER,\n"
      "                           CHECKTIME, MENOYTYPEID1, MENOYTYPEID2, USERNAME, MENOYREMARK)\n"
      "values (:MONEYDETAILCODE, :WORKSTATIONCODE, :PRODUCTTYPE, :PAYDATE, :PAYER, :PAYREALITY, :CHECKED, :CHECKER, :CHECKTIME,\n"
      "        :MENOYTYPEID1, :MENOYTYPEID2, :USERNAME, :MENOYREMARK)";
  // clang-format on
  d.fields = {
      {"MONEYDETAILCODE", FieldKind::kString, 22},
      {"WORKSTATIONCODE", FieldKind::kString, 8},
      {"PRODUCTTYPE", FieldKind::kString, 4},
      {"PAYDATE", FieldKind::kDate},
      {"PAYER", FieldKind::kString, 5},
      {"PAYREALITY", FieldKind::kDecimal},
      {"CHECKED", FieldKind::kBoolean},
      {"CHECKER", FieldKind::kString, 4},
      {"CHECKTIME", FieldKind::kDateTime},
      {"MENOYTYPEID1", FieldKind::kInteger},
      {"MENOYTYPEID2", FieldKind::kInteger},
      {"USERNAME", FieldKind::kString, 4},
      {"MENOYREMARK", FieldKind::kString, 160},
  };
  return d;
}

}  // namespace

std::vector<ProviderDescription> MoneyProviders() {
  return {MoneyList(), MoneyAuto(), MoneyDetail("dspMoneyDetail", "DBCon"),
          MoneyDetail("dspMoneyDetail2", "DBCon2")};
}

}  // namespace brevant
