// The session module: one TServerMethods1 per client session, created by the
// server class when the connection opens and freed when it ends. Its public
// methods are the server methods clients call by name.
//
// Threads: a session's calls arrive one at a time on the session's thread, so
// the module needs no lock of its own; the one exception is the client id,
// written here and read on the main thread by the event broadcast.
//
// The event alerter ea listens on DBCon (never DBCon2) for "new_announce",
// "SMS_Rev" and "SMS_Send": registered whenever DBCon connects, dropped
// before it disconnects (SetDBClose, a new SetDB, the end of the session).
// Its listening thread hands each notification to the main thread and waits;
// there eaEventAlert broadcasts the count under the session's client id.
// Closing DBCon withdraws a notification still waiting for the main thread,
// so a session can end while the main thread waits for sessions to end.
// When the database server refuses the registration, connecting DBCon fails
// (SetDB answers the error) and DBCon stays closed.
#ifndef VELKARO_SERVER_UT0SVRMTD_H_
#define VELKARO_SERVER_UT0SVRMTD_H_

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "db/events.h"
#include "remote/server_class.h"
#include "remote/session_module.h"
#include "server/providers/dataset_provider.h"
#include "server/session_connections.h"

class TServerMethods1 : public remote::SessionModule {
 public:
  TServerMethods1();
  ~TServerMethods1() override;  // runs DSServerModuleDestroy

  // Server methods.
  // Value comes back as it is, moved rather than copied (it may be large).
  std::string EchoString(std::string Value);
  // Reverses the 16-bit code units of Value ("abc" gives "cba"). A character
  // outside the basic plane turns into two swapped surrogates, which are not
  // valid text: each travels as U+FFFD.
  std::string ReverseString(const std::string& Value);
  // Connects ADBCon ("DBCon" or "DBCon2", any case) to the term database
  // named ADBName, closing it first; SetDBClose closes it, rolling back.
  void SetDB(const std::string& ADBCon, const std::string& ADBName);
  void SetDBClose(const std::string& ADBCon);
  // Term names of the term databases found, a JSON array of strings.
  nlohmann::json GetDBList();
  // The database server's current time through DBCon, "YYYY-MM-DDTHH:MM:SS.ffff".
  std::string GetServerTime();
  void SetClientId(const std::string& AClientId);
  // Replaces the select text and update settings of dataset AdtName (a dataset
  // name, any case); a name that names no dataset changes nothing.
  void SetSQL(const std::string& AdtName, const std::string& ASQL, const std::string& AKeyFields,
              const std::string& AUpdateTableName);
  // Replaces the main WHERE condition and the ORDER BY list of dataset
  // AdtName's select text; empty texts remove the clauses.
  void SetConditions(const std::string& AdtName, const std::string& ACondition,
                     const std::string& AOrderBy);
  // Applies the deltas of several providers in DBCon's update transaction
  // trWrite, stopping at the first provider that rejects a row. Only starting
  // trWrite can fail the call; after that every failure rolls back and shows
  // only in the returned array (JSON text): null for each delta applied, the
  // apply answer for the provider that rejected rows, the delta as sent for
  // the others.
  std::string CDSApplyUpdates(remote::JsonView vDeltaArray, remote::JsonView vProviderArray);
  bool GetDataSet(const std::string& ADBCon, const std::string& ADBName);

  // The session's client id, whole as last set; safe from any thread.
  std::string ClientId() const;

  // Destruction handler: runs when the session ends. Closes DBCon2, then
  // DBCon, rolling back what is uncommitted.
  void DSServerModuleDestroy();

  // ea's handler, on the main thread: broadcasts EventCount as a JSON number
  // on the channel EventName to the callbacks registered under the client id.
  // Without a server container there is no one to tell.
  void eaEventAlert(db::EventAlerter& Sender, const std::string& EventName, int EventCount);

  // Client id and the terms chosen for DBCon and DBCon2 (any thread).
  nlohmann::json Describe() const override;

  // The session's connections and transactions (DBCon, DBCon2, trRead, ...).
  brevant::TSessionConnections& Connections() { return connections_; }
  // The dataset named `name` (any case), or nullptr.
  brevant::TDataSet* FindDataSet(std::string_view name);

  // The class as the server sees it: name, factory, server methods.
  static const remote::ServerClassInfo& ClassInfo();

 private:
  brevant::TSessionConnections connections_;
  // After connections_: the alerter drops its events before DBCon goes.
  db::EventAlerter ea;
  // One dataset and provider per description, created with the session.
  std::vector<std::unique_ptr<brevant::TDataSet>> datasets_;
  std::vector<std::unique_ptr<brevant::TDataSetProvider>> providers_;
  mutable std::mutex client_id_mu_;
  std::string FClientId;  // GUARDED_BY(client_id_mu_)
  // The term chosen for DBCon and DBCon2, for the administrator's view.
  std::string dbcon_term_, dbcon2_term_;  // GUARDED_BY(client_id_mu_)
};

#endif  // VELKARO_SERVER_UT0SVRMTD_H_
