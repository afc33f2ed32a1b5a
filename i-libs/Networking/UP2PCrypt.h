// UP2PCrypt: the installation's local crypt key and `CryptWithLocalKey`, which enciphers and
// deciphers byte strings with it. Values enciphered on a machine can be deciphered later on the
// same machine, by the same executable, for the same user: the database layer keeps protected
// values with it, and the peer crypt service offers the same operation to peers.
//
// The key: 64 random bytes, made once and kept in a key file, loaded at unit start and kept in
// memory until unit end.
// - File name: BytesToToken of the first 16 bytes of SHA3-256 over the UTF-16LE bytes of (the
//   executable's full path + ",P2PCryptKey"), 16 characters, then ".tmp".
// - Folder: the Orvandel data folder (UserFolders.h), private to the user. Not the temporary
//   folder: that one is shared on Linux (anyone can plant a file or a link under a predictable
//   name there) and emptied at boot, which would lose the key and every value enciphered with it.
// - Content: AESCryptWithTag of (the key, protected for the current user, DataProtection.h) under
//   the password UTF-8 of (executable path + machine GUID + setting "P2P"/"CryptKey", default
//   empty). With the null protector this is AESCryptWithTag of the bare key.
// A key file that does not give a 64-byte key (another password, another user, damaged, not a
// private file) is never overwritten: it is renamed aside (KeepFileAside), a "MSG" line says so
// (with paths, never a key or a password), and a new key is made. Values enciphered under the old
// key then decipher to the empty result until that file is put back.
//
// The peer crypt service offers the key to peers: a `TPOCryptRequest` asks the receiving peer to
// encipher or decipher Data with its own key and is answered by a `TPOCryptResponse` with the same
// DataTag and Encrypt, which fills the waiting request of that tag (if any). A request is served
// only on a connection identified in ECC_AES mode with a non-empty connection key: anywhere else
// any peer could use this installation's key as an oracle; the answer there (and for data that
// does not decipher) has empty Data.
//
// Thread-safe: loading holds `CryptKeyLock` exclusively; after that the key is only read. The
// waiters are guarded by the same lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "Networking/CPeerToPeer.h"
#include "platform/rtl/Types.h"

namespace vt {

// Where the three inputs of the key file's name and password come from.
struct TCryptKeySources {
  // The running executable's full path.
  String (*ExecutableFileName)();
  // The machine's GUID text.
  String (*MachineGuid)();
  // A value of the program's settings (section, key, default).
  String (*ReadSetting)(const String& section, const String& key, const String& def);
};

// The sources the program uses: the running executable, the machine GUID and the program's
// settings (GetMachineGuid and ReadSetting of the system utilities).
TCryptKeySources DefaultCryptKeySources();
// Replaces the sources (start-up and tests); they are read at the next load of the key.
void SetCryptKeySources(const TCryptKeySources& sources);

// The process-wide reader/writer lock over the key (also used by the peer crypt service).
std::shared_mutex& CryptKeyLock();

// The full name of the key file for the current sources and environment (creates the folder).
String CryptKeyFileName();

// AESCryptWithTag(data, GetCryptKey, encrypt). Deciphering data that was not made with this key
// gives the empty result; enciphering empty data gives empty data. Any thread.
RawByteString CryptWithLocalKey(const RawByteString& data, bool encrypt);

// The key, loaded first when no key is loaded yet.
RawByteString GetCryptKey();

// Loads the key from its file, or makes and stores a new one (see above); nothing when a key is
// loaded. Raises EOSError when the key file cannot be written or an unreadable one cannot be moved
// aside.
void LoadCryptKey();

// ---- the peer crypt service

class TPOCrypt : public TP2PPacketObject {
  VT_CLASS(TPOCrypt, TP2PPacketObject)
 public:
  TPOCrypt();
  void WriteToFiler(TVirtualWriter* writer) override;
  void ReadFromFiler(TVirtualReader* reader) override;
  const RawByteString& Data() const { return FData; }
  void SetData(const RawByteString& d) { FData = d; }
  int DataTag() const { return FDataTag; }
  void SetDataTag(int t) { FDataTag = t; }
  bool Encrypt() const { return FEncrypt; }
  void SetEncrypt(bool e) { FEncrypt = e; }

 protected:
  RawByteString FData;
  int FDataTag = 0;
  bool FEncrypt = false;
};

class TPOCryptRequest : public TPOCrypt {
  VT_CLASS(TPOCryptRequest, TPOCrypt)
 public:
  void Execute() override;
};

class TPOCryptResponse : public TPOCrypt {
  VT_CLASS(TPOCryptResponse, TPOCrypt)
 public:
  void Execute() override;
};

// A request waiting for its response: Data is written (under CryptKeyLock, exclusively) and the
// waiter signalled when a response with its Tag arrives.
struct CryptRequestWaiter {
  int Tag = 0;
  RawByteString Data;
  // Waits for the response; false when the time passed first.
  bool Wait(int milliSeconds);
  void Signal();

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FSignalled = false;
};
// The process-wide list the responses are matched against (the caller keeps the record alive
// until it removes it).
void AddCryptRequestWaiter(CryptRequestWaiter* waiter);
void RemoveCryptRequestWaiter(CryptRequestWaiter* waiter);

// Unit start (loads the key) and unit end (clears the key from memory; the next use loads it).
void InitP2PCrypt();
void FiniP2PCrypt();

}  // namespace vt
