// The providers of workstations, their contract terms and delivery
// addresses, announcements, text messages, and the free editing of reference
// tables. All read in trRead and write in trWrite of DBCon.
//
// Statements keep their lines and blanks exactly; clang-format is kept off
// them.
#include "server/providers/catalogue_parts.h"

namespace brevant {
namespace {

using K = remote::FieldKind;
constexpr unsigned kKey = remote::pfInUpdate | remote::pfInWhere | remote::pfInKey;
constexpr unsigned kShownOnly = 0;

// Workstations of the operator's provinces.
ProviderDescription Workstation() {
  ProviderDescription d;
  d.provider_name = "dspWorkstation";
  d.update_mode = TUpdateMode::upWhereChanged;
  // The update finds its row by the code's new value: a changed code would
  // overwrite another station.
  d.key_changes_refused = true;
  // clang-format off
  d.select_sql =
      "select WORKSTATIONCODE, PROVINCENAME, PHONE, NAME, IDCARD, ISSMS, ISSTOP, QQ, EMAIL, MEMOS\n"
      "from TBSYSWORKSTATION   a\n"
      "inner join tbsysdistricts b on a.provincecode = b.provincecode and b.username= :ownername";
  d.insert_sql =
      "insert into TBSYSWORKSTATION (WORKSTATIONCODE, PROVINCENAME, PHONE, NAME, IDCARD, ISSMS,  ISSTOP, QQ, EMAIL, MEMOS)\n"
      "values (:WORKSTATIONCODE, :PROVINCENAME, :PHONE, :NAME, :IDCARD, :ISSMS, :ISSTOP, :QQ, :EMAIL, :MEMOS)  ";
  d.update_sql =
      "update TBSYSWORKSTATION\n"
      "set PROVINCENAME = :PROVINCENAME,\n"
      "    PHONE = :PHONE,\n"
      "    NAME = :NAME,\n"
      "    IDCARD = :IDCARD, \n"
      "    ISSMS = :ISSMS,\n"
      "    ISSTOP = :ISSTOP,\n"
      "    QQ = :QQ, \n"
      "    EMAIL = :EMAIL, \n"
      "    MEMOS = :MEMOS\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE)   ";
  d.delete_sql =
      "delete from TBSYSWORKSTATION\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE)   ";
  // clang-format on
  // IDCARD travels last although the select names it fifth.
  d.fields = {
      {"WORKSTATIONCODE", K::kString, 8, kKey},
      {"PROVINCENAME", K::kString, 8},
      {"PHONE", K::kString, 11},
      {"NAME", K::kString, 4},
      {"ISSMS", K::kBoolean},
      {"ISSTOP", K::kBoolean},
      {"QQ", K::kString, 15},
      {"EMAIL", K::kString, 38},
      {"MEMOS", K::kString, 128},
      {"IDCARD", K::kString, 18},
  };
  return d;
}

// Contract terms per workstation and product type, the settlement's inputs,
// with the workstation's province name and name shown beside them. Terms of
// a workstation that no longer exists are not listed.
ProviderDescription WDiscount() {
  ProviderDescription d;
  d.provider_name = "dspWDiscount";
  d.update_mode = TUpdateMode::upWhereChanged;
  // As for stations: a changed product type would overwrite that type's terms.
  d.key_changes_refused = true;
  d.take_database_defaults = false;
  // clang-format off
  d.select_sql =
      "select PROVINCENAME, NAME, a.WORKSTATIONCODE, PRODUCTTYPE, PROVINCEREGION, POPULATIONS, DISCOUNT, ISFB,ISMONEYPRIORITY, FREEPAPER, UNITPRICE,\n"
      "       UNSUBSCRIBEDATE, PAPERBACK, BACKPENALTY, INDICATOR1, INDICATOR2,\n"
      "       CONTRACTNAME, a.USERNAME, UPDATETIME\n"
      "from TBSYSWDISCOUNT a\n"
      "inner join TBSYSWORKSTATION  c on a.workstationcode= c.workstationcode\n"
      "inner join tbsysdistricts b on a.provincecode = b.provincecode and b.username= :ownername";
  d.insert_sql =
      "insert into TBSYSWDISCOUNT \n"
      "            (WORKSTATIONCODE, PRODUCTTYPE, PROVINCEREGION, POPULATIONS, DISCOUNT,ISFB, ISMONEYPRIORITY,FREEPAPER,\n"
      "             UNITPRICE, UNSUBSCRIBEDATE, PAPERBACK,  BACKPENALTY, INDICATOR1, INDICATOR2, CONTRACTNAME,  USERNAME, UPDATETIME)\n"
      "values (:WORKSTATIONCODE, :PRODUCTTYPE, :PROVINCEREGION, :POPULATIONS, :DISCOUNT, :ISFB, :ISMONEYPRIORITY, :FREEPAPER,\n"
      "             :UNITPRICE, :UNSUBSCRIBEDATE, :PAPERBACK, :BACKPENALTY, :INDICATOR1,  :INDICATOR2, :CONTRACTNAME, :USERNAME, :UPDATETIME)";
  d.update_sql =
      " update TBSYSWDISCOUNT\n"
      " set PROVINCEREGION = :PROVINCEREGION,\n"
      "     POPULATIONS = :POPULATIONS,\n"
      "     DISCOUNT = :DISCOUNT,\n"
      "    ISFB = :ISFB,\n"
      "     ISMONEYPRIORITY = :ISMONEYPRIORITY,\n"
      "     FREEPAPER = :FREEPAPER,\n"
      "     UNITPRICE = :UNITPRICE,\n"
      "     UNSUBSCRIBEDATE = :UNSUBSCRIBEDATE,\n"
      "     PAPERBACK = :PAPERBACK,\n"
      "     BACKPENALTY = :BACKPENALTY,\n"
      "     INDICATOR1 = :INDICATOR1,\n"
      "     INDICATOR2 = :INDICATOR2,\n"
      "     CONTRACTNAME = :CONTRACTNAME,\n"
      "     USERNAME = :USERNAME,\n"
      "     UPDATETIME= :UPDATETIME\n"
      " where (WORKSTATIONCODE = :WORKSTATIONCODE) and\n"
      "       (PRODUCTTYPE = :PRODUCTTYPE)";
  d.delete_sql =
      "delete from TBSYSWDISCOUNT\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE) and\n"
      "      (PRODUCTTYPE = :PRODUCTTYPE)   ";
  // clang-format on
  d.fields = {
      {"PROVINCENAME", K::kString, 8},
      {"NAME", K::kString, 4, kShownOnly},
      {"WORKSTATIONCODE", K::kString, 8, kKey},
      {"PRODUCTTYPE", K::kString, 4, kKey},
      {"PROVINCEREGION", K::kString, 128},
      {"POPULATIONS", K::kInteger},
      {"DISCOUNT", K::kSmallInt},
      {"ISFB", K::kBoolean},
      {"ISMONEYPRIORITY", K::kBoolean},
      {"FREEPAPER", K::kSmallInt},
      {"UNITPRICE", K::kDecimal},
      {"UNSUBSCRIBEDATE", K::kDate},
      {"PAPERBACK", K::kSmallInt},
      {"BACKPENALTY", K::kDecimal},
      {"INDICATOR1", K::kFloat},
      {"INDICATOR2", K::kFloat},
      {"CONTRACTNAME", K::kString, 15},
      {"USERNAME", K::kString, 4},
      {"UPDATETIME", K::kDateTime},
  };
  return d;
}

// Delivery addresses. A row has no key of its own: the update finds it by the
// address and addressee it was read with, so both can change in place.
ProviderDescription WAddress() {
  ProviderDescription d;
  d.provider_name = "dspWAddress";
  d.update_mode = TUpdateMode::upWhereAll;
  // clang-format off
  d.select_sql =
      "select WORKSTATIONCODE, ADDRESSEE, ADDRESS, TELEPHONE, POSTALCODE, a.USERNAME, XIAN, AUTOID\n"
      "from TBSYSWORKSTATIONADDRESS a\n"
      "inner join tbsysdistricts b on a.provincecode=b.provincecode and b.username=:ownername";
  d.insert_sql =
      "insert into TBSYSWORKSTATIONADDRESS (WORKSTATIONCODE, ADDRESSEE, ADDRESS, TELEPHONE, POSTALCODE, USERNAME, XIAN,AUTOID)\n"
      "values (:WORKSTATIONCODE, :ADDRESSEE, :ADDRESS, :TELEPHONE, :POSTALCODE, :USERNAME, :XIAN, :AUTOID)  ";
  d.update_sql =
      "update TBSYSWORKSTATIONADDRESS\n"
      "set \n"
      "   ADDRESS = :ADDRESS,\n"
      "   ADDRESSEE = :ADDRESSEE,\n"
      "   TELEPHONE = :TELEPHONE,\n"
      "    POSTALCODE = :POSTALCODE,\n"
      "    USERNAME = :USERNAME,\n"
      "    XIAN = :XIAN,\n"
      "    AUTOID = :AUTOID\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE) and\n"
      "      (ADDRESS = :OLD_ADDRESS) and\n"
      "      (ADDRESSEE = :OLD_ADDRESSEE)";
  d.delete_sql =
      "delete from TBSYSWORKSTATIONADDRESS\n"
      "where (WORKSTATIONCODE = :WORKSTATIONCODE) and\n"
      "      (ADDRESS = :ADDRESS) and\n"
      "      (ADDRESSEE = :ADDRESSEE)   ";
  // clang-format on
  d.fields = {
      {"WORKSTATIONCODE", K::kString, 8}, {"ADDRESSEE", K::kString, 10},
      {"ADDRESS", K::kString, 60},        {"TELEPHONE", K::kString, 12},
      {"POSTALCODE", K::kString, 15},     {"USERNAME", K::kString, 4},
      {"XIAN", K::kString, 30},           {"AUTOID", K::kInteger},
  };
  return d;
}

// Announcements, newest first, read forward only. Its statements are derived
// from the table and key whenever it opens on new settings.
ProviderDescription Announcement() {
  ProviderDescription d;
  d.provider_name = "dspAnnouncement";
  d.options = poAllowCommandText | poUseQuoteChar;
  d.update_mode = TUpdateMode::upWhereChanged;
  // clang-format off
  d.select_sql =
      "select ANNOUNCEMENTCODE, USERNAME, ANNOUNCEMENTDATE, ANNOUNCEMENT\n"
      "from TBANNOUNCEMENT  \n"
      "order by ANNOUNCEMENTDATE desc ";
  // clang-format on
  d.update_table = "TBANNOUNCEMENT";
  d.key_fields = "ANNOUNCEMENTCODE";
  d.unidirectional = true;
  d.auto_rewrite_sqls = true;
  d.can_change_sqls = true;
  d.fields = {
      {"ANNOUNCEMENTCODE", K::kString, 22, kKey},
      {"USERNAME", K::kString, 4},
      {"ANNOUNCEMENTDATE", K::kDateTime},
      {"ANNOUNCEMENT", K::kString, 128},
  };
  return d;
}

// Text messages. The database numbers new ones: SMSID is never written, and a
// client learns it only by reading again.
ProviderDescription SMSend() {
  ProviderDescription d;
  d.provider_name = "dspSMSend";
  d.options = poAutoRefresh | poPropogateChanges | poUseQuoteChar;
  d.update_mode = TUpdateMode::upWhereAll;
  // clang-format off
  d.select_sql =
      "select SMSID, SMSTYPE, SMSSEND, SMSSTATUS, MOBILEAREA, NAME, SMSTEL, SMSTIME, SMSTEXT, USERNAME from TBSMSSend";
  d.insert_sql =
      "insert into TBSMSSend  (SMSTYPE, SMSSEND, SMSSTATUS, MOBILEAREA, NAME, SMSTEL,SMSTIME, SMSTEXT, USERNAME)\n"
      "values ( :SMSTYPE, :SMSSEND, :SMSSTATUS, :MOBILEAREA, :NAME, :SMSTEL, :SMSTIME, :SMSTEXT, :USERNAME)";
  d.update_sql =
      "update TBSMSSend\n"
      "set SMSTYPE = :SMSTYPE,\n"
      "    SMSSEND = :SMSSEND,\n"
      "    SMSSTATUS = :SMSSTATUS,\n"
      "    MOBILEAREA = :MOBILEAREA,\n"
      "    NAME = :NAME,\n"
      "    SMSTEL = :SMSTEL,\n"
      "    SMSTIME = :SMSTIME,\n"
      "    SMSTEXT = :SMSTEXT,\n"
      "    USERNAME = :USERNAME\n"
      "where (SMSID = :SMSID)";
  d.delete_sql =
      "delete from TBSMSSend where (SMSID = :SMSID)";
  // clang-format on
  d.update_table = "TBSMSSend";
  d.key_fields = "SMSID";
  d.key_changes_refused = true;  // a changed SMSID would overwrite another message
  // MOBILEAREA travels before SMSSTATUS, unlike the select.
  d.fields = {
      {"SMSID", K::kInteger},         {"SMSTYPE", K::kBoolean},      {"SMSSEND", K::kBoolean},
      {"MOBILEAREA", K::kString, 50}, {"SMSSTATUS", K::kString, 38}, {"NAME", K::kString, 4},
      {"SMSTEL", K::kString, 11},     {"SMSTIME", K::kDateTime},     {"SMSTEXT", K::kString, 138},
      {"USERNAME", K::kString, 4},
  };
  return d;
}

// Any reference table: the client sets the select, key fields and update
// table, and the statements are derived from them when the dataset opens.
ProviderDescription BaseInfo() {
  ProviderDescription d;
  d.provider_name = "dspBaseInfo";
  d.options = poAllowCommandText | poUseQuoteChar;
  d.update_mode = TUpdateMode::upWhereChanged;
  d.take_database_defaults = false;
  d.auto_rewrite_sqls = true;
  d.can_change_sqls = true;
  return d;
}

}  // namespace

std::vector<ProviderDescription> WorkstationProviders() {
  return {Workstation(), WDiscount(), WAddress(), Announcement(), SMSend(), BaseInfo()};
}

}  // namespace brevant
