// The providers of products and deliveries: deliveries to workstations (as
// edited, and as printed on delivery notes), stock movements, quantities per
// product number and the newspaper product attributes. All read in trRead and
// write in trWrite of DBCon.
//
// Statements keep their lines and blanks exactly; clang-format is kept off
// them.
#include "server/providers/catalogue_parts.h"

namespace brevant {
namespace {

using K = remote::FieldKind;

// clang-format off
constexpr const char* kDeliverySelect =
    "select DELIVERYCODE,DELIVERYCODE2, WORKSTATIONCODE,  SPECIALLINEDATE, PROCESSTIME, POSTCODE,TELEPHONE, ADDRESSEE, PRODUCTCODE, PRODUCTSE,\n"
    "          PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, ORDERTYPE, a.USERNAME, PRINTNUM, ADDRESS, ORDERCODES, PRODUCTALIAS,TYPESTR\n"
    "from VWPRODUCTDELIVERY a\n"
    "inner join tbsysdistricts b on a.provincecode = b.provincecode and b.username= :ownername";
// clang-format on

// Deliveries of the operator's provinces, read forward only. DELIVERYCODE is
// the database's own code (found by, never written); DELIVERYCODE2 is the
// client's GUID, by which the update statements find the row.
ProviderDescription DeliveryList(const char* name) {
  ProviderDescription d;
  d.provider_name = name;
  d.update_mode = TUpdateMode::upWhereChanged;
  d.select_sql = kDeliverySelect;
  d.update_table = "TBPRODUCTDELIVERY";
  d.key_fields = "DELIVERYCODE";
  d.unidirectional = true;
  d.fields = {
      {"DELIVERYCODE", K::kString, 36, remote::pfInWhere | remote::pfInKey},
      {"DELIVERYCODE2", K::kGuid, 38},
      {"WORKSTATIONCODE", K::kString, 8},
      {"SPECIALLINEDATE", K::kDateTime},
      {"PROCESSTIME", K::kDateTime},
      {"TELEPHONE", K::kString, 12},
      {"ADDRESSEE", K::kString, 10},
      {"POSTCODE", K::kString, 15},
      {"PRODUCTCODE", K::kString, 4},
      {"PRODUCTSE", K::kString, 8},
      {"PRODUCTCOUNT", K::kInteger},
      {"ORDERTYPE", K::kSmallInt},
      {"SUPPORTPRODUCTCOUNT", K::kInteger},
      {"USERNAME", K::kString, 5},
      {"PRINTNUM", K::kSmallInt},
      {"ADDRESS", K::kString, 60},
      {"ORDERCODES", K::kString, 256},
      {"PRODUCTALIAS", K::kString, 20},
      {"TYPESTR", K::kString, 4},
  };
  return d;
}

ProviderDescription ProductDelivery() {
  ProviderDescription d = DeliveryList("dspProductDelivery");
  // clang-format off
  d.insert_sql =
      "insert into TBPRODUCTDELIVERY (DELIVERYCODE2, WORKSTATIONCODE, SPECIALLINEDATE, PROCESSTIME, POSTCODE, TELEPHONE,\n"
      "                                           ADDRESSEE, PRODUCTCODE, PRODUCTSE, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, ORDERTYPE,\n"
      "                                           USERNAME, PRINTNUM, ADDRESS, ORDERCODES)\n"
      " values (:DELIVERYCODE2, :WORKSTATIONCODE, :SPECIALLINEDATE, :PROCESSTIME, :POSTCODE, :TELEPHONE, :ADDRESSEE,\n"
      "                    :PRODUCTCODE, :PRODUCTSE, :PRODUCTCOUNT, :SUPPORTPRODUCTCOUNT, :ORDERTYPE, :USERNAME, :PRINTNUM, :ADDRESS,\n"
      "                    :ORDERCODES)";
  d.update_sql =
      " update TBPRODUCTDELIVERY\n"
      " set WORKSTATIONCODE = :WORKSTATIONCODE,\n"
      "     SPECIALLINEDATE = :SPECIALLINEDATE,\n"
      "     PROCESSTIME = :PROCESSTIME,\n"
      "     POSTCODE = :POSTCODE,\n"
      "     TELEPHONE = :TELEPHONE,\n"
      "     ADDRESSEE = :ADDRESSEE,\n"
      "     PRODUCTCODE = :PRODUCTCODE,\n"
      "     PRODUCTSE = :PRODUCTSE,\n"
      "     PRODUCTCOUNT = :PRODUCTCOUNT,\n"
      "     SUPPORTPRODUCTCOUNT = :SUPPORTPRODUCTCOUNT,\n"
      "     ORDERTYPE = :ORDERTYPE,\n"
      "     USERNAME = :USERNAME,\n"
      "     PRINTNUM = :PRINTNUM,\n"
      "     ADDRESS = :ADDRESS,\n"
      "     ORDERCODES = :ORDERCODES\n"
      " where (DELIVERYCODE2 = :DELIVERYCODE2)";
  d.delete_sql =
      "delete from TBPRODUCTDELIVERY\n"
      "where (DELIVERYCODE = :DELIVERYCODE)";
  // clang-format on
  return d;
}

// Printing a delivery note records when and how often; nothing else of the
// row changes. Inserts and deletes fall to generated statements on the view.
ProviderDescription ProductDeliveryPrint() {
  ProviderDescription d = DeliveryList("dspProductDeliveryPrint");
  // clang-format off
  d.update_sql =
      " update TBPRODUCTDELIVERY\n"
      " set\n"
      "     PROCESSTIME = :PROCESSTIME,\n"
      "     PRINTNUM = :PRINTNUM\n"
      " where (DELIVERYCODE2 = :DELIVERYCODE2)";
  // clang-format on
  return d;
}

// Stock movements are appended; with no key, a change is found by the old
// values of what the client changed.
ProviderDescription ProductInOut() {
  ProviderDescription d;
  d.provider_name = "dspProductInOut";
  d.update_mode = TUpdateMode::upWhereChanged;
  // clang-format off
  d.select_sql =
      "select  PRODUCTCODE, PRODUCTDATE, PRODUCTNUMS, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, USERNAME, PRODUCTREMARK\n"
      " from TBPRODUCTINOUT";
  d.insert_sql =
      "insert into TBPRODUCTINOUT ( PRODUCTCODE, PRODUCTDATE, PRODUCTNUMS, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, USERNAME,\n"
      "                            PRODUCTREMARK)\n"
      "values (:PRODUCTCODE, :PRODUCTDATE, :PRODUCTNUMS, :PRODUCTCOUNT, :SUPPORTPRODUCTCOUNT, :USERNAME,\n"
      "        :PRODUCTREMARK)";
  // clang-format on
  d.fields = {
      {"PRODUCTCODE", K::kString, 4},       {"PRODUCTDATE", K::kDateTime},
      {"PRODUCTNUMS", K::kString, 5},       {"PRODUCTCOUNT", K::kInteger},
      {"SUPPORTPRODUCTCOUNT", K::kInteger}, {"USERNAME", K::kString, 5},
      {"PRODUCTREMARK", K::kString, 128},
  };
  return d;
}

ProviderDescription ProductDetails() {
  ProviderDescription d;
  d.provider_name = "dspProductDetails";
  d.update_mode = TUpdateMode::upWhereChanged;
  // clang-format off
  d.select_sql =
      "select   PRODUCTDATE, PRODUCTCODE, PRODUCTNUM, PRODUCTCOUNT, SUPPORTPRODUCTCOUNT, SOURCECODE\n"
      " from TBPRODUCTDETAILS";
  d.insert_sql =
      "insert into TBPRODUCTDETAILS ( PRODUCTDATE, PRODUCTCODE, PRODUCTNUM, PRODUCTCOUNT,\n"
      "                              SUPPORTPRODUCTCOUNT, SOURCECODE)\n"
      "values (:PRODUCTDATE, :PRODUCTCODE, :PRODUCTNUM, :PRODUCTCOUNT, :SUPPORTPRODUCTCOUNT,\n"
      "        :SOURCECODE)";
  // clang-format on
  d.fields = {
      {"PRODUCTDATE", K::kDateTime},        {"PRODUCTCODE", K::kString, 4},
      {"PRODUCTNUM", K::kInteger},          {"PRODUCTCOUNT", K::kInteger},
      {"SUPPORTPRODUCTCOUNT", K::kInteger}, {"SOURCECODE", K::kString, 22},
  };
  return d;
}

// Product attributes, edited freely. The database numbers new rows: ID is
// never written, only used to find a row.
ProviderDescription Baozhicb() {
  ProviderDescription d;
  d.provider_name = "dspBAOZHICB";
  d.update_mode = TUpdateMode::upWhereAll;
  // clang-format off
  d.select_sql =
      "select ID, PRODUCTTYPE, PRODUCTBANBEN, PRODUCTNJ, PRODUCTDA, PRODUCTHD, CBQB, PRODUCTMEMO from TBBAOZHICB";
  d.insert_sql =
      "insert into TBBAOZHICB ( PRODUCTTYPE, PRODUCTBANBEN, PRODUCTNJ, PRODUCTDA, PRODUCTHD, CBQB, PRODUCTMEMO)\n"
      "values ( :PRODUCTTYPE, :PRODUCTBANBEN, :PRODUCTNJ, :PRODUCTDA, :PRODUCTHD, :CBQB, :PRODUCTMEMO)  ";
  d.update_sql =
      "update TBBAOZHICB\n"
      "set PRODUCTTYPE = :PRODUCTTYPE,\n"
      "    PRODUCTBANBEN = :PRODUCTBANBEN,\n"
      "    PRODUCTNJ = :PRODUCTNJ,\n"
      "    PRODUCTDA = :PRODUCTDA,\n"
      "    PRODUCTHD = :PRODUCTHD,\n"
      "    CBQB = :CBQB,\n"
      "    PRODUCTMEMO = :PRODUCTMEMO\n"
      "where (ID = :ID)   ";
  d.delete_sql =
      "delete from TBBAOZHICB\n"
      "where (ID = :ID)   ";
  // clang-format on
  d.fields = {
      {"ID", K::kInteger},
      {"PRODUCTTYPE", K::kString, 5},
      {"PRODUCTBANBEN", K::kString, 8},
      {"PRODUCTNJ", K::kString, 8},
      {"PRODUCTDA", K::kString, 8},
      {"PRODUCTHD", K::kString, 8},
      {"CBQB", K::kString, 128},
      {"PRODUCTMEMO", K::kString, 128},
  };
  return d;
}

}  // namespace

std::vector<ProviderDescription> ProductProviders() {
  return {ProductDelivery(), ProductDeliveryPrint(), ProductInOut(), ProductDetails(), Baozhicb()};
}

}  // namespace brevant
