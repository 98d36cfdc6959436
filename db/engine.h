// Configuration of the embedded Firebird engine for this process.
//
// Call PrepareEmbeddedEngine once at start, before any other function of the database layer
// and before any other thread starts: it sets process environment variables.
#pragma once

#include <filesystem>

namespace db {

// Makes `folder` the engine's private root and points the FIREBIRD variable at it.
//
// The folder receives firebird.conf with ServerMode = SuperClassic, so that several processes
// (the server, the creation tool, an administrator's isql) can open one database file at the
// same time, and Providers = Remote, Engine12, so that a local path is always opened in-process
// and never handed to a local server over TCP. It also receives intl/ with real copies of the
// character-set module, which the engine needs to load UTF8 from a private root.
// FIREBIRD_LOCK is removed from the environment: every process then keeps its lock files in
// the engine's default folder (/tmp/firebird), and processes that share a file share its locks.
//
// An empty `folder` means DefaultEngineFolder(). The folder is created with mode 0700; an
// existing folder must belong to this user and be writable by no one else.
// Throws std::runtime_error when the folder cannot be made safe or written, and
// std::logic_error when the client library is already in use with another root.
void PrepareEmbeddedEngine(const std::filesystem::path& folder = {});

// <temp folder>/velkaro-firebird-<uid>.
std::filesystem::path DefaultEngineFolder();

}  // namespace db
