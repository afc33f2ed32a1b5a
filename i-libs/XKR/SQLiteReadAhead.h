// SQLiteReadAhead: a file layer of the engine over the system's own ("unix") that reads a
// database file ahead, a block at a time, while the engine reads it in file order.
//
// The engine reads a database one page per system call. A table scan (an index build, a DISTINCT
// without an index, a query that reads every row) reads the table's pages in b-tree order, which
// for a table filled by appends is file order with small forward gaps; there the page-sized reads
// cost more in system calls than in copying. This layer notices such a run (three reads in a row,
// each starting where the one before ended or at most two reads' length after it) and from then
// on reads 256 KiB at a time into a buffer of the open file, serving the following pages from it.
// Reads out of order (a b-tree descent, a lookup by rowid, a scan backwards) and sparse runs go
// to the system as before.
//
// The buffer holds only bytes that nobody can change meanwhile: it is emptied when its file is
// written or cut through this layer, and when the connection lets its file lock go entirely (in
// the engine's rollback-journal modes another connection can write the file only after every
// reader has let go; the engine itself rereads the file's change counter when it locks again). A
// file the engine opens in WAL mode (it asks for the shared-memory index) is never read ahead:
// another connection's checkpoint writes pages there while this one keeps its lock. Journals,
// temporary files and the sorter's files pass through to the system layer untouched (never read
// ahead).
//
// Threads: the engine uses one open file from one thread at a time (its connection's mutex);
// every open file has its own buffer, and the only shared state is the counter below.
//
// The engine's own system layer reaches the disk through the program's table of system calls
// (platform/rtl/SysCalls.h), so tests can fail its reads, writes, locks (a failed fcntl lock with
// EAGAIN is the engine's SQLITE_BUSY) and opens like any other; its syncs, which it makes past
// its own table, this layer shows to the table as an fdatasync of the file while a test has
// replaced that entry.
#pragma once

#include <sqlite3.h>

#include <cstdint>

namespace vt {

// The name the layer is registered under, once per process, over the engine's default file
// layer; null when the engine lacks sqlite3_vfs_find or sqlite3_vfs_register (connections then
// open with the default layer). Registers on the first call; the engine must be loaded.
const char* SQLiteReadAheadVFSName();

// Hands the engine's system layer ("unix") the program's system calls (xSetSystemCall): open,
// close, access, getcwd, stat, fstat, lstat, ftruncate, fcntl, read, pread, write, pwrite, fchmod,
// unlink, mkdir, rmdir and readlink. Called once by the loader, right after the engine starts.
void RouteSQLiteSystemCalls();

// The blocks read ahead so far in this process (for tests and benchmarks).
int64_t SQLiteReadAheadBlockCount();

}  // namespace vt
