// The providers of orders: order entry under the order-state rule, the
// checking list, repricing, delivery bookkeeping, and the copies on order per
// product number. The three lists that take `OwnerName` keep their province filter in
// the join, so a condition set later narrows them but cannot lift it.
//
// Statements keep their lines and blanks exactly; clang-format is kept off
// them.
#include "server/providers/catalogue_parts.h"

namespace brevant {
namespace {

using remote::FieldKind;
// Flags given to ordinary fields that carry no key role; fields listed with only a kind and size
// take them too, through the field entry's defaults.
constexpr unsigned kDefault = remote::kDefaultProviderFlags;
// Marks a field as written in updates, used in WHERE clauses and part of the key; only the order
// code carries it in this file.
constexpr unsigned kKey = remote::pfInUpdate | remote::pfInWhere | remote::pfInKey;
constexpr unsigned kReadOnly = 0;  // only read: generated statements leave it out

// dspOrder reads through VWORDER but writes to TBORDER, so columns such as PRODUCTALIAS and
// TYPESTR come from the view alone and are never stored.
ProviderDescription Order() {
  ProviderDescription d;
  d.provider_name = "dspOrder";
  // Every field takes part in the WHERE of generated statements; the explicit update and delete
  // below replace those statements for this provider.
  d.update_mode = TUpdateMode::upWhereAll;
  // Names the key for the generated statements; the explicit statements below also find the order
  // by ORDERCODE.
  d.key_fields = "ORDERCODE";
  // The state rule sits in the WHERE clauses: a change it refuses must reach
  // the client as a failed row, and a changed code must not redirect the
  // statement to another order.
  d.own_changes_must_match = true;
  d.key_changes_refused = true;
  // clang-format off
  d.select_sql =
      " select ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, ORDERDATE, ORDERADDRESSEE, ORDERTEL, ORDERADDRESS,\n"
      "        ORDERPOSTCODE, ORDERPRODUCTSE, ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, SUPPORTPRODUCTCOUNT, TOTALPRICE, CGFLAG,\n"
      "        ORDERTYPE, ORDERFLAG, DELIVERYNUM, DELIVERYNUMLIST, ORDERSTATE, ORDERCHECK, a.USERNAME, USERNAME2, CHECKTIME,\n"
      "        ORDERREMARK, PRODUCTALIAS, TYPESTR,DISCOUNT, UNITCOUNT,UNITPRICE, UPDATETIME,XIAN \n"
      "from VWORDER a  \n"
      "inner join tbsysdistricts b on a.provincecode=b.provincecode and b.username= :OwnerName";
  // Inserts carry no state condition, so a new order can start in any state, though ORDERSTATE
  // defaults to 0 on the client.
  d.insert_sql =
      "   insert into TBORDER (ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, ORDERDATE, ORDERADDRESSEE, ORDERTEL,\n"
      "                        ORDERADDRESS, ORDERPOSTCODE, ORDERPRODUCTSE, ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT,\n"
      "                        SUPPORTPRODUCTCOUNT, DISCOUNT, UNITCOUNT, UNITPRICE, UPDATETIME, TOTALPRICE,  CGFLAG,\n"
      "                        ORDERTYPE, ORDERFLAG, DELIVERYNUM, DELIVERYNUMLIST, ORDERSTATE, ORDERCHECK, USERNAME, USERNAME2,\n"
      "                        CHECKTIME, ORDERREMARK, XIAN)\n"
      "   values (:ORDERCODE, :WORKSTATIONCODE, :PRODUCTTYPE, :PRODUCTCODE, :ORDERDATE, :ORDERADDRESSEE, :ORDERTEL, :ORDERADDRESS,\n"
      "           :ORDERPOSTCODE, :ORDERPRODUCTSE,:ORDERPRODUCTBEGIN, :ORDERPRODUCTEND, :ORDERPRODUCTCOUNT, :SUPPORTPRODUCTCOUNT, :DISCOUNT,\n"
      "           :UNITCOUNT, :UNITPRICE, :UPDATETIME, :TOTALPRICE,:CGFLAG, :ORDERTYPE, :ORDERFLAG, :DELIVERYNUM,\n"
      "           :DELIVERYNUMLIST, :ORDERSTATE, :ORDERCHECK, :USERNAME, :USERNAME2, :CHECKTIME, :ORDERREMARK, :XIAN)";
  // The order is changed only while its stored state is 0 or 4, or when it is 1 and the new value
  // bound to :ORDERSTATE is 3; for example, stored 1 with new 3 updates, stored 1 with new 2
  // matches no row, and stored 2 never updates.
  d.update_sql =
      "update TBORDER\n"
      "set WORKSTATIONCODE = :WORKSTATIONCODE,\n"
      "    PRODUCTTYPE = :PRODUCTTYPE,\n"
      "    PRODUCTCODE = :PRODUCTCODE,\n"
      "    ORDERDATE = :ORDERDATE,\n"
      "    ORDERADDRESSEE = :ORDERADDRESSEE,\n"
      "    ORDERTEL = :ORDERTEL,\n"
      "    ORDERADDRESS = :ORDERADDRESS,\n"
      "    ORDERPOSTCODE = :ORDERPOSTCODE,\n"
      "    ORDERPRODUCTSE = :ORDERPRODUCTSE,\n"
      "    ORDERPRODUCTBEGIN = :ORDERPRODUCTBEGIN,\n"
      "    ORDERPRODUCTEND = :ORDERPRODUCTEND,\n"
      "    ORDERPRODUCTCOUNT = :ORDERPRODUCTCOUNT,\n"
      "    SUPPORTPRODUCTCOUNT = :SUPPORTPRODUCTCOUNT,\n"
      "    DISCOUNT = :DISCOUNT,\n"
      "    UNITCOUNT = :UNITCOUNT,\n"
      "    UNITPRICE = :UNITPRICE,\n"
      "    UPDATETIME = :UPDATETIME,\n"
      "    TOTALPRICE = :TOTALPRICE,\n"
      "    CGFLAG = :CGFLAG,\n"
      "    ORDERTYPE = :ORDERTYPE,\n"
      "    ORDERFLAG = :ORDERFLAG,\n"
      "    DELIVERYNUM = :DELIVERYNUM,\n"
      "    DELIVERYNUMLIST = :DELIVERYNUMLIST,\n"
      "    ORDERSTATE = :ORDERSTATE,\n"
      "    ORDERCHECK = :ORDERCHECK,\n"
      "    USERNAME = :USERNAME,\n"
      "    USERNAME2 = :USERNAME2,\n"
      "    CHECKTIME = :CHECKTIME,\n"
      "    ORDERREMARK = :ORDERREMARK,\n"
      "    XIAN = :XIAN\n"
      "where (ORDERCODE = :ORDERCODE) and ((ORDERSTATE=0)or(ORDERSTATE=4) or ((ORDERSTATE=1)and (3=:ORDERSTATE)))";
  // Deletion is allowed only for stored state 0 or 4; an order in state 1, 2 or 3 matches no row,
  // and the delete reaches the client as a failed row.
  d.delete_sql =
      "delete from TBORDER\n"
      "where (ORDERCODE = :ORDERCODE) and ((ORDERSTATE=0)or(ORDERSTATE=4))";
  // clang-format on
  d.fields = {
      {"ORDERCODE", FieldKind::kString, 22, kKey},
      {"WORKSTATIONCODE", FieldKind::kString, 8},
      {"PRODUCTCODE", FieldKind::kString, 4},
      {"ORDERDATE", FieldKind::kDate},
      {"ORDERADDRESSEE", FieldKind::kString, 10},
      {"ORDERADDRESS", FieldKind::kString, 60},
      {"ORDERTEL", FieldKind::kString, 12},
      {"ORDERPOSTCODE", FieldKind::kString, 15},
      {"ORDERPRODUCTSE", FieldKind::kString, 5},
      {"ORDERPRODUCTBEGIN", FieldKind::kSmallInt},
      {"ORDERPRODUCTEND", FieldKind::kSmallInt},
      {"SUPPORTPRODUCTCOUNT", FieldKind::kInteger, 0, kDefault, "0"},
      {"ORDERPRODUCTCOUNT", FieldKind::kInteger, 0, kDefault, "0"},
      {"TOTALPRICE", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"ORDERTYPE", FieldKind::kSmallInt},
      {"ORDERFLAG", FieldKind::kSmallInt, 0, kDefault, "0"},
      {"DELIVERYNUM", FieldKind::kString, 29},
      {"DELIVERYNUMLIST", FieldKind::kString, 100},
      {"ORDERSTATE", FieldKind::kSmallInt, 0, kDefault, "0"},
      {"ORDERCHECK", FieldKind::kSmallInt, 0, kDefault, "2"},
      {"USERNAME", FieldKind::kString, 4},
      {"USERNAME2", FieldKind::kString, 4},
      {"CHECKTIME", FieldKind::kDateTime},
      {"ORDERREMARK", FieldKind::kString, 50},
      {"CGFLAG", FieldKind::kSmallInt},
      {"PRODUCTTYPE", FieldKind::kString, 4},
      {"PRODUCTALIAS", FieldKind::kString, 20},
      {"TYPESTR", FieldKind::kString, 4},
      {"DISCOUNT", FieldKind::kSmallInt},
      {"UNITPRICE", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"UNITCOUNT", FieldKind::kSmallInt},
      {"UPDATETIME", FieldKind::kDateTime},
      {"XIAN", FieldKind::kString, 30},
  };
  return d;
}

// ORDERTYPE and ORDERSTATE are labels here, and ORDERCHECK is announced as a
// 32-bit integer. Inserts and deletes go to TBORDER, the select's first table.
ProviderDescription OrderCheck() {
  // dspOrderCheck lists unchecked orders only, because the join keeps just ORDERCHECK=0 rows of
  // the operator's provinces.
  ProviderDescription d;
  d.provider_name = "dspOrderCheck";
  // Changed fields join the key in generated WHERE clauses; only the explicit update below is
  // provided, and it writes a handful of columns.
  d.update_mode = TUpdateMode::upWhereChanged;
  // The list is fetched forward only; the client still holds every fetched row for editing.
  d.unidirectional = true;
  d.key_changes_refused = true;
  // clang-format off
  d.select_sql =
      "select ORDERCHECK,  USERNAME2, CHECKTIME, TOTALPRICE, PRODUCTTYPE,\n"
      "       ORDERCODE, WORKSTATIONCODE, a.PRODUCTCODE, ORDERDATE, ORDERADDRESS, ORDERADDRESSEE, ORDERPOSTCODE,\n"
      "       ORDERPRODUCTSE, ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, SUPPORTPRODUCTCOUNT,\n"
      "       DISCOUNT, UNITCOUNT,UNITPRICE, UPDATETIME, XIAN ,\n"
      "       case ORDERTYPE\n"
      "       when 0 then '正常订报'\n"
      "       when 1 then '市场宣传'\n"
      "       when 2 then '补发报纸'\n"
      "       when 3 then '转赠报纸'\n"
      "       when 4 then '退订报纸'\n"
      "       end as ORDERTYPE,\n"
      "       ORDERFLAG,\n"
      "       DELIVERYNUM,\n"
      "       case ORDERSTATE\n"
      "       when 0 then '未发！！'\n"
      "       when 1 then '发货中...'\n"
      "       when 2 then '完成︰﹚'\n"
      "       when 3 then '中断︰﹙'\n"
      "       when 4 then '无需发货'\n"
      "       end as ORDERSTATE,\n"
      "       a.USERNAME, ORDERREMARK\n"
      "from TBORDER a\n"
      "inner join tbsysdistricts b on a.provincecode=b.provincecode and ORDERCHECK=0 and b.username= :OwnerName\n"
      "order by ORDERCODE";
  // Only the price and the checking columns are written, so edits to any other column of this list
  // are dropped on apply. Once ORDERCHECK is set to anything other than 0, the order leaves this
  // list the next time it is opened.
  d.update_sql =
      "update TBORDER\n"
      "set  TOTALPRICE = :TOTALPRICE,\n"
      "    ORDERCHECK = :ORDERCHECK,\n"
      "    USERNAME2 = :USERNAME2,\n"
      "    CHECKTIME = :CHECKTIME\n"
      "where (ORDERCODE = :ORDERCODE) ";
  // clang-format on
  d.fields = {
      {"ORDERCHECK", FieldKind::kInteger, 0, kDefault, "2"},
      {"USERNAME2", FieldKind::kString, 4},
      {"CHECKTIME", FieldKind::kDateTime},
      {"TOTALPRICE", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"ORDERCODE", FieldKind::kString, 22, kKey},
      {"WORKSTATIONCODE", FieldKind::kString, 8, kReadOnly},
      {"PRODUCTCODE", FieldKind::kString, 4, kReadOnly},
      {"ORDERPOSTCODE", FieldKind::kString, 15},
      {"ORDERDATE", FieldKind::kDate, 0, kReadOnly, "TODAY"},
      {"ORDERADDRESS", FieldKind::kString, 60, kReadOnly},
      {"ORDERADDRESSEE", FieldKind::kString, 10, kReadOnly},
      {"ORDERPRODUCTSE", FieldKind::kString, 5},
      {"ORDERPRODUCTBEGIN", FieldKind::kSmallInt, 0, kReadOnly},
      {"ORDERPRODUCTEND", FieldKind::kSmallInt, 0, kReadOnly},
      {"ORDERPRODUCTCOUNT", FieldKind::kInteger, 0, kReadOnly, "0"},
      {"SUPPORTPRODUCTCOUNT", FieldKind::kInteger, 0, kReadOnly, "0"},
      {"ORDERTYPE", FieldKind::kString, 4, kReadOnly},
      {"ORDERFLAG", FieldKind::kSmallInt, 0, kReadOnly, "0"},
      {"DELIVERYNUM", FieldKind::kString, 29, kReadOnly},
      {"ORDERSTATE", FieldKind::kString, 6, kReadOnly},
      {"USERNAME", FieldKind::kString, 4, kReadOnly},
      {"ORDERREMARK", FieldKind::kString, 50, kReadOnly},
      {"PRODUCTTYPE", FieldKind::kString, 4, kReadOnly},
      {"DISCOUNT", FieldKind::kSmallInt},
      {"UNITCOUNT", FieldKind::kSmallInt},
      {"UNITPRICE", FieldKind::kDecimal, 0, kDefault, "0.0000"},
      {"UPDATETIME", FieldKind::kDateTime},
      {"XIAN", FieldKind::kString, 30},
  };
  // ORDERCHECK and TOTALPRICE defaults ("2" and "0.0000") apply to rows the client creates, not to
  // rows read back.
  return d;
}

// Every order of the term database. No key at all: generated deletes find the
// row by the old values of all fourteen fields.
ProviderDescription OrderChange() {
  // dspOrderChange has no province join, so it reads all of TBORDER regardless of the operator.
  ProviderDescription d;
  d.provider_name = "dspOrderChange";
  // With no key field declared, generated statements put all fourteen fields in the WHERE clause.
  d.update_mode = TUpdateMode::upWhereAll;
  // clang-format off
  d.select_sql =
      "select ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE,\n"
      "       ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT,  DISCOUNT, UNITCOUNT,\n"
      "       UNITPRICE, UPDATETIME, TOTALPRICE, REALMONEY, ORDERREMARK\n"
      "from TBORDER";
  // The explicit update rewrites only the pricing columns and the time of the change, found by
  // ORDERCODE, with no state condition, unlike dspOrder.
  d.update_sql =
      "update TBORDER\n"
      "set DISCOUNT = :DISCOUNT,\n"
      "    UNITCOUNT = :UNITCOUNT,\n"
      "    UNITPRICE = :UNITPRICE,\n"
      "    UPDATETIME = :UPDATETIME,\n"
      "    TOTALPRICE = :TOTALPRICE,\n"
      "    REALMONEY = :REALMONEY\n"
      "where (ORDERCODE = :ORDERCODE)";
  // clang-format on
  d.fields = {
      {"ORDERCODE", FieldKind::kString, 22},       {"WORKSTATIONCODE", FieldKind::kString, 8},
      {"PRODUCTTYPE", FieldKind::kString, 4},      {"PRODUCTCODE", FieldKind::kString, 4},
      {"ORDERPRODUCTBEGIN", FieldKind::kSmallInt}, {"ORDERPRODUCTEND", FieldKind::kSmallInt},
      {"ORDERPRODUCTCOUNT", FieldKind::kInteger},  {"DISCOUNT", FieldKind::kSmallInt},
      {"UNITCOUNT", FieldKind::kSmallInt},         {"UNITPRICE", FieldKind::kDecimal},
      {"UPDATETIME", FieldKind::kDateTime},        {"TOTALPRICE", FieldKind::kDecimal},
      {"REALMONEY", FieldKind::kDecimal},          {"ORDERREMARK", FieldKind::kString, 50},
  };
  // REALMONEY is both read and written here; it does not appear among dspOrder's fields.
  return d;
}

// The provider through which an order's state moves on, in any state. The
// update table is not in the select, so generated inserts and deletes address
// VWORDER.
ProviderDescription OrderDelivery() {
  // dspOrderDelivery writes the delivery columns only, with no state condition, so an order in any
  // state, including 2 or 3, can be moved on.
  ProviderDescription d;
  d.provider_name = "dspOrderDelivery";
  d.update_mode = TUpdateMode::upWhereChanged;
  // Points writes at TBORDER because the select reads VWORDER joined with the districts table.
  d.update_table = "TBORDER";
  d.key_fields = "ORDERCODE";
  // Refused because the update finds the order by the new ORDERCODE; a changed code would write
  // onto another order.
  d.key_changes_refused = true;
  // clang-format off
  d.select_sql =
      "select  DELIVERYNUM, DELIVERYNUMLIST, ORDERSTATE, ORDERCODE, WORKSTATIONCODE, PRODUCTTYPE, PRODUCTCODE, ORDERDATE, ORDERADDRESSEE, ORDERTEL, \n"
      "           ORDERADDRESS, ORDERPOSTCODE, ORDERPRODUCTBEGIN, ORDERPRODUCTEND, ORDERPRODUCTCOUNT, SUPPORTPRODUCTCOUNT, ORDERTYPE, TYPESTR, ProductAlias,\n"
      "           DISCOUNT,    UNITCOUNT,    UNITPRICE\n"
      "from VWORDER a\n"
      "inner join tbsysdistricts b on a.provincecode=b.provincecode and b.username= :OwnerName";
  // Sets the delivery number, the delivery list and the new state together, so one applied row
  // moves an order and records its delivery in a single statement.
  d.update_sql =
      "update TBORDER\n"
      "set   \n"
      "    DELIVERYNUM = :DELIVERYNUM,\n"
      "    DELIVERYNUMLIST = :DELIVERYNUMLIST,\n"
      "    ORDERSTATE = :ORDERSTATE\n"
      "where (ORDERCODE = :ORDERCODE) ";
  // clang-format on
  d.fields = {
      {"DELIVERYNUM", FieldKind::kString, 29},
      {"DELIVERYNUMLIST", FieldKind::kString, 100},
      {"ORDERSTATE", FieldKind::kSmallInt},
      {"ORDERCODE", FieldKind::kString, 22, kKey},
      {"WORKSTATIONCODE", FieldKind::kString, 8, kReadOnly},
      {"PRODUCTTYPE", FieldKind::kString, 4, kReadOnly},
      {"PRODUCTCODE", FieldKind::kString, 4, kReadOnly},
      {"ORDERPOSTCODE", FieldKind::kString, 15},
      {"ORDERDATE", FieldKind::kDate, 0, kReadOnly},
      {"ORDERADDRESSEE", FieldKind::kString, 10, kReadOnly},
      {"ORDERTEL", FieldKind::kString, 12, kReadOnly},
      {"ORDERADDRESS", FieldKind::kString, 60, kReadOnly},
      {"ORDERPRODUCTBEGIN", FieldKind::kSmallInt, 0, kReadOnly},
      {"ORDERPRODUCTEND", FieldKind::kSmallInt, 0, kReadOnly},
      {"ORDERPRODUCTCOUNT", FieldKind::kInteger, 0, kReadOnly},
      {"SUPPORTPRODUCTCOUNT", FieldKind::kInteger, 0, kReadOnly},
      {"ORDERTYPE", FieldKind::kSmallInt, 0, kReadOnly},
      {"TYPESTR", FieldKind::kString, 4},
      {"PRODUCTALIAS", FieldKind::kString, 20},
      {"DISCOUNT", FieldKind::kSmallInt},
      {"UNITCOUNT", FieldKind::kSmallInt},
      {"UNITPRICE", FieldKind::kDecimal},
  };
  // Fields marked kReadOnly are shown to the client but left out of generated statements;
  // DELIVERYNUM, DELIVERYNUMLIST and ORDERSTATE are the fields the update writes.
  return d;
}

// Copies on order per product number of one workstation and product, the
// range bounded by StarNum and EndNum, both included.
ProviderDescription VWorkerProductCount() {
  // dspVWorkerProductCount is a read-only count per product number; the client must set all four
  // parameters before opening it.
  ProviderDescription d;
  d.provider_name = "dspVWorkerProductCount";
  // poReadOnly keeps clients from applying changes, and poAllowCommandText lets the client replace
  // the select text.
  d.options = poReadOnly | poAllowCommandText | poUseQuoteChar;
  // The update mode has no effect while poReadOnly is set; it only takes over if that option is
  // removed.
  d.update_mode = TUpdateMode::upWhereKeyOnly;
  // BETWEEN includes both ends: StarNum 3 and EndNum 5 return product numbers 3, 4 and 5, and
  // StarNum greater than EndNum returns no rows.
  d.unidirectional = true;
  // clang-format off
  d.select_sql =
      "select  PRODUCTNUM,  ORDERPRODUCTCOUNT,\n"
      "          ORDERTYPE1 as ORDERPRODUCTCOUNT1, ORDERTYPE2 as ORDERPRODUCTCOUNT2 \n"
      "from VWWORKERPRODUCTCOUNT\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE)\n"
      "    and ( PRODUCTCODE= :PRODUCTCODE) \n"
      "    and (PRODUCTNUM between :StarNum and :EndNum)";
  // clang-format on
  d.fields = {
      {"PRODUCTNUM", FieldKind::kSmallInt},
      {"ORDERPRODUCTCOUNT", FieldKind::kDecimal},
      {"ORDERPRODUCTCOUNT1", FieldKind::kDecimal},
      {"ORDERPRODUCTCOUNT2", FieldKind::kDecimal},
  };
  // The counts are announced as decimals even though ORDERPRODUCTCOUNT is an integer in the order
  // providers.
  return d;
}

}  // namespace

// Returns fresh descriptions on each call; ProviderCatalogue moves them into its list once, after
// the two free-query providers and before the money providers.
std::vector<ProviderDescription> OrderProviders() {
  // The order here is the publishing order and matches the list given for OrderProviders in
  // catalogue_parts.h.
  return {Order(), OrderCheck(), OrderChange(), OrderDelivery(), VWorkerProductCount()};
}

}  // namespace brevant
