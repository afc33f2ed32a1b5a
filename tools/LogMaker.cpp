// LogMaker: the recipe of the invented events and the tables they go to (see LogMaker.h). Every
// random draw is a statement of its own, so that the order of draws is fixed (C++ leaves the order
// of evaluation inside one expression open) and the python twin can follow it.
#include "LogMaker.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace vt {

namespace {

// A machine's position in kMachines is part of the recipe: the index feeds the choice of program,
// user, process id and thread id. Moving or inserting a row therefore changes the events generated
// from the same seed.
struct TMachine {
  const char* Name;
  const char* IP;
  int64_t ClockSkewMs;  // client clock minus server clock
  bool TerminalServer;  // users come in through terminal sessions from TSE clients
};

// Shop tills, offices, the warehouse, two terminal servers; one office machine keeps its clock
// an hour off (a missed summer-time change).
const TMachine kMachines[] = {
    {"CAISSE-01", "192.168.10.21", 1200, false},     {"COMPTA-01", "192.168.20.11", 500, false},
    {"SRV-TSE1", "192.168.1.10", 0, true},           {"CAISSE-02", "192.168.10.22", -800, false},
    {"LOGISTIQUE-01", "192.168.30.31", -150, false}, {"ACCUEIL-01", "192.168.10.40", -3000, false},
    {"CAISSE-03", "192.168.10.23", 45000, false},    {"COMPTA-02", "192.168.20.12", -3600000, false},
    {"MAGASIN-NORD", "10.1.4.17", 300, false},       {"SRV-TSE2", "192.168.1.11", 100, true},
    {"DIRECTION", "192.168.20.5", 2000, false},      {"LOGISTIQUE-02", "192.168.30.32", 90000, false},
    {"QUAI-SCAN-01", "192.168.30.60", -20000, false}, {"MAGASIN-SUD", "10.1.5.17", -1500, false},
    {"CAISSE-04", "192.168.10.24", 0, false},        {"PORTABLE-JM", "192.168.50.103", 7000, false},
};

// Windows logins; one with a quote and one with an accent, as real directories have them.
const char* const kMachineUsers[] = {
    "jdupont", "mmartin",  "sdurand",  "pleroy",   "caisse",   "cmoreau",       "m.o'neil",
    "lgarnier", "nbonnet", "afournier", "Administrateur", "élodie.petit", "tmercier", "vrousseau",
};

const char* const kTSEClients[] = {
    "PC-ACCUEIL2", "PORTABLE-SD", "PC-MAISON-JD", "TERMINAL-07", "PC-DEPOT", "LAPTOP-CM01", "PC-DIRECTION",
};

struct TProgram {
  const char* Name;
  // Needs at least one entry: Next indexes this list without checking for an empty one.
  std::vector<const char*> Versions;  // oldest first: later events use later versions
};

const TProgram kPrograms[] = {
    {"Caisse", {"5.3.0.1412", "5.3.1.1460", "5.4.0.1502"}},
    {"GestCom", {"12.0.3.880", "12.1.0.902"}},
    {"Compta", {"8.7.2.310", "8.8.0.355", "8.8.1.361"}},
    {"Logistique", {"3.2.0.77", "3.3.0.91"}},
    {"SyncService", {"2.0.14.5"}},
    {"Inventaire", {"1.9.0.40", "2.0.0.52"}},
};

// The programs' own logins.
const char* const kProgramUsers[] = {
    "CAISSE1", "ADMIN", "SOPHIE", "CAISSE2", "JMARC", "COMPTA", "DEPOT", "SUPERVISEUR", "Invité", "SYSTEM",
};

// Parallel to the switch in MakeSummary: the position of a class here is the case number that
// words its message, so both must be changed together.
const char* const kEntryClasses[] = {
    "EAccessViolation", "EXKRLostConnexion", "EConvertError", "EDatabaseError",   "EOSError",
    "EFOpenError",      "EListError",        "EXKRException", "EInOutError",      "EZeroDivide",
    "EInvalidPointer",  "EOutOfMemory",
};

const char* const kDatabaseServers[] = {"SRV-SQL01:3050", "SRV-SQL02:3050", "10.1.0.5:3050"};
const char* const kBadIntegers[] = {"", "12,5", "abc", "1 200", "N/A"};
const char* const kBadDates[] = {"31/02/2026", "00/00/0000", "2026-13-01"};
const char* const kFields[] = {"CODE_CLIENT", "PRIX_HT", "QTE_STOCK", "ID_MVT"};

struct TOSError {
  const char* Code;
  const char* Text;
};
const TOSError kOSErrors[] = {
    {"5", "Accès refusé."},
    {"32", "Le processus ne peut pas accéder au fichier car ce fichier est utilisé par un autre processus."},
    {"1450", "Ressources système insuffisantes pour terminer le service demandé."},
};

const char* const kUnits[] = {"FCaisse", "UVentes", "DMStock", "XKRSQLite3", "UCompta", "FMain", "UExport", "UReseau"};
const char* const kProcs[] = {"Valider",    "CalculerTotal", "Enregistrer",  "Charger",
                              "Rafraichir", "Imprimer",      "Synchroniser", "OnTimer"};

constexpr int64_t kMsPerDay = 86400000;
constexpr int64_t kFirstDay = 46174;                // 01/06/2026 as a day count since 30/12/1899
constexpr int64_t kWorkdayStartMs = 7 * 3600000;    // the working day runs from 7:00 ...
constexpr int64_t kWorkdayLengthMs = 13 * 3600000;  // ... to 20:00
// Only scales the average gap. The gaps are random, so the last event can fall somewhat before or
// after this day.
constexpr int64_t kWorkdays = 183;

// Taking the array by reference lets the compiler deduce N, and a plain pointer does not compile.
// The result is 64-bit unsigned, the type Below and Skewed take.
template <typename T, size_t N>
constexpr uint64_t Count(const T (&)[N]) {
  return N;
}

// splitmix64's output function: a pure hash of x (process and thread ids of a day).
uint64_t Mix(uint64_t x) {
  // Same steps as NextRandom, but on a value passed in: ids made this way use no draw and leave
  // the event stream where it was. The overflow of the unsigned arithmetic is intended.
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string Dec(int64_t v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // and its error code needs no check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Hex8(uint64_t v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(8, '0');
  // Fills from the right, four bits per digit, so small values keep their leading zeros: 12 gives
  // "0000000C". Bits above the lowest 32 are dropped.
  for (int i = 7; i >= 0; --i, v >>= 4) s[i] = kDigits[v & 15];
  return s;
}

// An address in the program's code: a few per program and draw, so that crashes repeat.
uint64_t CodeAddress(uint64_t program, uint64_t pick) { return 0x00401000 + 16 * (Mix(program * 8 + pick) % 0x20000); }

// Windows process and thread ids are multiples of 4.
int64_t WindowsID(uint64_t key) { return static_cast<int64_t>(4 * (200 + Mix(key) % 15000)); }

// Appends the low byte first whatever the byte order of the host: 54 in 4 bytes becomes 36 00 00
// 00 in hex.
void PutLE(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i, v >>= 8) s.push_back(static_cast<char>(v & 0xFF));
}

}  // namespace

const char* LogFormatText(TLogFormat format) {
  switch (format) {
    case TLogFormat::v1_0: return "1.0";
    case TLogFormat::v1_1: return "1.1";
    case TLogFormat::v1_2: return "1.2";
  }
  // Reached only by a value outside the three enumerators. Without a default label, a compiler can
  // warn when a new format is not handled above.
  return "";
}

std::optional<TLogFormat> LogFormatFromText(const std::string& text) {
  // Compares with LogFormatText, so each spelling is kept in one place. The match is exact, and a
  // new format must be added to this list to be recognised.
  for (TLogFormat f : {TLogFormat::v1_0, TLogFormat::v1_1, TLogFormat::v1_2})
    if (text == LogFormatText(f)) return f;
  return std::nullopt;
}

std::string MakeRampBMP(int width, int height, uint8_t blue, uint8_t green, uint8_t red) {
  // Rounds the three bytes per pixel up to a multiple of 4: a width of 17 needs 51 bytes, and (51
  // + 3) & ~3 gives a stride of 52.
  const uint32_t stride = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t imageSize = stride * static_cast<uint32_t>(height);
  std::string s = "BM";
  // Size of the whole file: 14 bytes of file header, 40 of info header, then the pixels.
  PutLE(s, 54 + imageSize, 4);
  PutLE(s, 0, 4);   // reserved
  PutLE(s, 54, 4);  // offset of the pixels
  PutLE(s, 40, 4);  // info header size
  PutLE(s, static_cast<uint32_t>(width), 4);
  PutLE(s, static_cast<uint32_t>(height), 4);  // positive: bottom-up
  PutLE(s, 1, 2);                              // planes
  PutLE(s, 24, 2);                             // bits per pixel
  PutLE(s, 0, 4);                              // BI_RGB
  PutLE(s, imageSize, 4);
  PutLE(s, 2835, 4);  // 72 dpi
  PutLE(s, 2835, 4);
  // Colours used and colours important: zero, since a 24-bit image carries no palette.
  PutLE(s, 0, 4);
  PutLE(s, 0, 4);
  for (int y = 0; y < height; ++y) {
    const size_t rowStart = s.size();
    for (int x = 0; x < width; ++x) {
      // Pixels are stored blue, green, red. The ramp wraps at 256: with a base of 250, the second
      // pixel gets 258 & 255 = 2.
      s.push_back(static_cast<char>((x * 8 + blue) & 0xFF));
      s.push_back(static_cast<char>((y * 8 + green) & 0xFF));
      s.push_back(static_cast<char>(red));
    }
    // Pads the row with zeros up to the stride; without this the rows of most widths would be read
    // shifted.
    s.resize(rowStart + stride, '\0');
  }
  return s;
}

// The average gap spreads the three quarters of events that are not bursts over the whole period.
// For 1000 events it is 34,257,600,000 / 3000 = 11,419,200 ms, a little over three hours. The
// inner max avoids a division by zero for an empty log, and the outer one keeps the gap at 1 ms or
// more for very large counts.
TLogEventGenerator::TLogEventGenerator(uint64_t seed, int64_t eventCount)
    : FState(seed), FCount(eventCount), FAverageGap(std::max<int64_t>(1, kWorkdays * kWorkdayLengthMs * 4 / (3 * std::max<int64_t>(1, eventCount)))) {}

// The single source of the generator's draws. Each call moves the stream on, so adding, removing
// or reordering one draw changes everything generated after it.
uint64_t TLogEventGenerator::NextRandom() {
  FState += 0x9E3779B97F4A7C15ull;
  uint64_t z = FState;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must not be zero; the result runs from 0 to k - 1.
uint64_t TLogEventGenerator::Below(uint64_t k) { return NextRandom() % k; }

// Uses two draws whatever the result. With k = 4, index 0 comes up 7 times in 16 and index 3 once
// in 16.
uint64_t TLogEventGenerator::Skewed(uint64_t k) {
  const uint64_t a = Below(k);
  const uint64_t b = Below(k);
  return std::min(a, b);
}

// entryClass is an index into kEntryClasses and program one into kPrograms. The number of draws
// depends on the case, from none to two, and the python twin has to match it case by case.
std::string TLogEventGenerator::MakeSummary(size_t entryClass, size_t program) {
  const std::string prog = kPrograms[program].Name;
  switch (entryClass) {
    case 0: {
      // With five picks, a program has at most five crash addresses, since CodeAddress is a pure
      // function of program and pick.
      const uint64_t pick = Below(5);
      const uint64_t nilRead = Below(3);
      return "Access violation at address " + Hex8(CodeAddress(program, pick)) + " in module '" + prog +
             ".exe'. Read of address " + Hex8(nilRead == 0 ? 0x0000000C : 0x00000000);
    }
    case 1: {
      const uint64_t server = Below(Count(kDatabaseServers));
      const uint64_t form = Below(2);
      if (form == 0) return std::string("Lost DB connection to ") + kDatabaseServers[server] + " (connection reset by peer)";
      return std::string("Unable to complete network request to host \"") + kDatabaseServers[server] +
             "\".\r\nError reading data from the connection.";
    }
    case 2: {
      const uint64_t form = Below(2);
      if (form == 0) {
        const uint64_t v = Below(Count(kBadIntegers));
        return std::string("'") + kBadIntegers[v] + "' is not a valid integer value";
      }
      const uint64_t v = Below(Count(kBadDates));
      return std::string("'") + kBadDates[v] + "' is not a valid date";
    }
    case 3: {
      // One value more than there are fields: the extra one selects the locked-table message.
      const uint64_t v = Below(Count(kFields) + 1);
      if (v == Count(kFields)) return "Table STOCK_MVT locked by another user";
      return std::string("Field '") + kFields[v] + "' not found";
    }
    case 4: {
      const uint64_t v = Below(Count(kOSErrors));
      return std::string("System Error.  Code: ") + kOSErrors[v].Code + ".\r\n" + kOSErrors[v].Text;
    }
    case 5: {
      const uint64_t form = Below(2);
      // Drawn even when the network path is chosen and the day goes unused, so both forms take two
      // draws.
      const uint64_t day = Below(28);
      const std::string path = form == 0 ? "C:\\Orvandel\\Export\\ventes_" + Dec(static_cast<int64_t>(day) + 1) + ".csv"
                                         : std::string("\\\\SRV-FICHIERS\\Partage\\tarifs.xml");
      return "Cannot open file \"" + path + "\". Le fichier spécifié est introuvable.";
    }
    case 6: {
      // Shifted down by one, so the reported index runs from -1 to 38.
      const uint64_t v = Below(40);
      return "List index out of bounds (" + Dec(static_cast<int64_t>(v) - 1) + ")";
    }
    case 7: {
      // The offset keeps the number at five digits, 10000 to 99999.
      const uint64_t v = Below(90000);
      return "deadlock; update conflicts with concurrent update\r\nconcurrent transaction number is " +
             Dec(static_cast<int64_t>(v) + 10000);
    }
    case 8: {
      const uint64_t v = Below(5);
      return "Disque plein : " + Dec(static_cast<int64_t>(v) + 95) + "% utilisés sur D:\\";
    }
    case 9: return "Floating point division by zero";
    case 10: return "Invalid pointer operation";
    // Index 11, the last class, lands here. A class added to the table without a case of its own
    // would get this text too.
    default: return "Out of memory";
  }
}

// Reads EntryClass, ProgName and Summary from the event, so Next must have set them first. The
// address in the heading is a draw of its own, unrelated to the one an access violation quotes in
// its summary.
std::string TLogEventGenerator::MakeDetails(const TLogEvent& event) {
  const uint64_t at = Below(0x20000);
  std::string d = "Exception " + event.EntryClass + " in module " + event.ProgName + ".exe at " +
                  Hex8(0x00401000 + 16 * at) + ".\r\n" + event.Summary + "\r\n\r\nCall stack:\r\n";
  // Gives 2 to 8 frames, each taking four draws in the order address, unit, procedure, line.
  const uint64_t frames = 2 + Below(7);
  for (uint64_t f = 0; f < frames; ++f) {
    const uint64_t address = Below(0x20000);
    const uint64_t unit = Below(Count(kUnits));
    const uint64_t proc = Below(Count(kProcs));
    const uint64_t line = Below(2000);
    d += "  [" + Hex8(0x00401000 + 16 * address) + "] " + kUnits[unit] + "." + kProcs[proc] + " (Line " +
         Dec(static_cast<int64_t>(line) + 100) + ", \"" + kUnits[unit] + ".pas\")\r\n";
  }
  return d;
}

void TLogEventGenerator::MakeAttachments(TLogEvent& event) {
  // One bit per kind of attachment. Starting from 1 guarantees at least one: a mask of 5 gives the
  // text and the capture but no dump.
  const uint64_t mask = 1 + Below(7);
  if (mask & 1) {
    const uint64_t freeMB = Below(4000);
    const uint64_t server = Below(Count(kDatabaseServers));
    event.Attachments.push_back(
        {"context.txt", "Machine=" + event.ClientName + "\r\nProgramme=" + event.ProgName + " " + event.ProgVersion +
                            "\r\nUtilisateur=" + event.UserName + "\r\nMémoire libre=" + Dec(static_cast<int64_t>(freeMB) + 64) +
                            " Mo\r\nBase=" + kDatabaseServers[server] + "\r\n"});
  }
  if (mask & 2) {
    // One dump in eight has no bytes, so the log also holds empty blobs; the others have 64 to
    // 2048.
    const uint64_t empty = Below(8);
    uint64_t length = 0;
    if (empty != 0) length = 64 + Below(1985);
    std::string data;
    // The loop appends whole groups of eight and can overshoot by up to seven bytes; the extra
    // room avoids a reallocation.
    data.reserve(length + 8);
    while (data.size() < length) {  // eight bytes per draw, little-endian
      const uint64_t r = NextRandom();
      for (int k = 0; k < 8; ++k) data.push_back(static_cast<char>((r >> (8 * k)) & 0xFF));
    }
    // Cuts off the overshoot: a length of 70 takes nine draws, 72 bytes, and loses the last two.
    // The unused bytes are not carried into a later draw.
    data.resize(length);
    event.Attachments.push_back({"dump.bin", std::move(data)});
  }
  if (mask & 4) {
    // Width 16 to 48 and height 12 to 32 pixels.
    const uint64_t w = 16 + Below(33);
    const uint64_t h = 12 + Below(21);
    const uint64_t blue = Below(256);
    const uint64_t green = Below(256);
    const uint64_t red = Below(256);
    event.Attachments.push_back({"capture.bmp", MakeRampBMP(static_cast<int>(w), static_cast<int>(h), static_cast<uint8_t>(blue),
                                                            static_cast<uint8_t>(green), static_cast<uint8_t>(red))});
  }
}

// The caller must pass the same event object on every call and leave it unchanged: a burst writes
// only the row id, times, ids and attachments, and relies on the texts still being there from the
// previous call.
bool TLogEventGenerator::Next(TLogEvent& event) {
  if (FIndex >= FCount) return false;
  // Drawn for the first event as well, which can't be a burst, so every event begins with the same
  // draw.
  const uint64_t burstDraw = Below(4);
  const bool burst = FIndex > 0 && burstDraw == 0;
  event.RowID = FIndex + 1;
  // Needed for both kinds of event: a burst carries no attachments, and MakeAttachments only
  // appends.
  event.Attachments.clear();
  if (burst) {
    // Can add 0, so neighbouring events may share a time, but the active time never goes
    // backwards.
    FActiveTime += static_cast<int64_t>(Below(5000));
  } else {
    // Uniform from 0 to twice the average, which makes the mean equal to FAverageGap.
    FActiveTime += static_cast<int64_t>(Below(2 * static_cast<uint64_t>(FAverageGap) + 1));
    FMachine = Skewed(Count(kMachines));
    // Ties programs to machines: a skewed draw of 0 is the likeliest, so machine 7 mostly runs
    // program 7 % 6 = 1, then program 2, and so on.
    FProgram = (FMachine + Skewed(Count(kPrograms))) % Count(kPrograms);
    const TMachine& m = kMachines[FMachine];
    const TProgram& p = kPrograms[FProgram];
    const uint64_t versions = p.Versions.size();
    // Splits the log into equal stretches, one per version: with 3 versions and 300 events, event
    // 99 gives 0, event 100 gives 1 and event 299 gives 2. As FIndex is below FCount, the result
    // stays inside the list.
    uint64_t version = static_cast<uint64_t>(FIndex) * versions / static_cast<uint64_t>(FCount);
    // Drawn even when the version is already the oldest, to keep the number of draws the same.
    const uint64_t older = Below(5);
    if (older == 0 && version > 0) --version;
    event.ClientIP = m.IP;
    event.ClientName = m.Name;
    if (m.TerminalServer) {
      event.MachineUser = kMachineUsers[Skewed(Count(kMachineUsers))];
      event.TSEClientName = kTSEClients[Skewed(Count(kTSEClients))];
    } else {
      const uint64_t offset = Below(3);
      // An ordinary machine has three neighbouring users in the table: machine 5 starts at 15 % 14
      // = 1 and uses 1, 2 or 3.
      event.MachineUser = kMachineUsers[(FMachine * 3 + offset) % Count(kMachineUsers)];
      // The event is reused, so the client of an earlier terminal session would otherwise stay in
      // this row.
      event.TSEClientName.clear();
    }
    event.ProgName = p.Name;
    event.ProgVersion = p.Versions[version];
    event.UserName = kProgramUsers[(FProgram * 2 + Skewed(Count(kProgramUsers))) % Count(kProgramUsers)];
    const uint64_t entryClass = Skewed(Count(kEntryClasses));
    event.EntryClass = kEntryClasses[entryClass];
    // The order matters from here on: the details quote the summary, and the text attachment
    // quotes the machine, program and user set above.
    event.Summary = MakeSummary(entryClass, FProgram);
    const uint64_t noDetails = Below(6);
    if (noDetails == 0)
      event.Details.reset();
    else
      event.Details = MakeDetails(event);
    const uint64_t attach = Below(12);
    if (attach == 0) MakeAttachments(event);
  }
  // Working time is cut into 13-hour days placed on consecutive dates, weekends included. An
  // active time of 14 hours gives day 1 with one hour left over, so 8:00 on the second date.
  const int64_t day = FActiveTime / kWorkdayLengthMs;
  const int64_t wallMs = (kFirstDay + day) * kMsPerDay + kWorkdayStartMs + FActiveTime % kWorkdayLengthMs;
  const int64_t delay = static_cast<int64_t>(Below(800));
  event.LogTime = static_cast<double>(wallMs) / static_cast<double>(kMsPerDay);
  // The skew can outweigh the delay: a clock 1200 ms ahead with a delay of 200 ms puts the client
  // time 1000 ms after the log time.
  event.ClientTime = static_cast<double>(wallMs + kMachines[FMachine].ClockSkewMs - delay) / static_cast<double>(kMsPerDay);
  // A process lives for a day on its machine; most entries come from its main thread.
  const uint64_t session = ((static_cast<uint64_t>(kFirstDay + day) * 64 + FMachine) * 16 + FProgram) * 8;
  // The session key is a multiple of 8, which leaves room for the process at +0, the main thread
  // at +1 and workers at +2 to +5. Its factors allow 64 machines and 16 programs before keys
  // overlap. Ids run from 800 to 60796, and different keys may still hash to the same id.
  event.ProgPID = WindowsID(session);
  const uint64_t worker = Below(3);
  if (worker == 0) {
    const uint64_t k = Below(4);
    // A program has at most four worker thread ids per machine and day, so they recur between
    // entries.
    event.ThreadID = WindowsID(session + 2 + k);
  } else {
    event.ThreadID = WindowsID(session + 1);
  }
  ++FIndex;
  return true;
}

std::vector<std::string> LogSchemaSQL(TLogFormat format) {
  std::string log = "CREATE TABLE LOG (LOG_TIME DATETIME, CLIENT_TIME DATETIME, CLIENT_IP VARCHAR(40), CLIENT_NAME VARCHAR(64), MACHINE_USER VARCHAR(64), ";
  if (format != TLogFormat::v1_0) log += "TSE_CLIENT_NAME VARCHAR(64), ";
  log += "PROG_NAME VARCHAR(64), PROG_VERSION VARCHAR(32), ";
  if (format != TLogFormat::v1_0) log += "PROG_PID INTEGER, ";
  if (format == TLogFormat::v1_2) log += "THREAD_ID INTEGER, ";
  log += "USER_NAME VARCHAR(64), ENTRY_CLASS VARCHAR(64), SUMMARY TEXT, DETAILS TEXT)";
  return {log, "CREATE TABLE LOG_ATTACH (LOG_ROWID INTEGER, NAME VARCHAR(255), DATA BLOB)",
          "CREATE TABLE LOG_VERSION (VERSION VARCHAR(10))"};
}

// The columns and their count n grow together, giving 12, 14 or 15 parameters for the three
// formats. TSQLiteLogSink::InsertEvent binds by position under the same format tests, so a column
// added here needs its bind at the same place there.
std::string LogInsertSQL(TLogFormat format) {
  std::string cols = "ROWID, LOG_TIME, CLIENT_TIME, CLIENT_IP, CLIENT_NAME, MACHINE_USER, ";
  int n = 6;
  // The comma operator puts both the append and the count under the if.
  if (format != TLogFormat::v1_0) cols += "TSE_CLIENT_NAME, ", ++n;
  cols += "PROG_NAME, PROG_VERSION, ";
  n += 2;
  if (format != TLogFormat::v1_0) cols += "PROG_PID, ", ++n;
  if (format == TLogFormat::v1_2) cols += "THREAD_ID, ", ++n;
  cols += "USER_NAME, ENTRY_CLASS, SUMMARY, DETAILS";
  n += 4;
  std::string values;
  for (int i = 1; i <= n; ++i) values += (i > 1 ? ", ?" : "?") + Dec(i);
  return "INSERT INTO LOG (" + cols + ") VALUES (" + values + ")";
}

// The parameter order is the one in which InsertAttachment passes its values.
const char* const kLogAttachInsertSQL = "INSERT INTO LOG_ATTACH (LOG_ROWID, NAME, DATA) VALUES (?1, ?2, ?3)";

// With an event count of 0 the tables, the index and the version row are still made. An exception
// from the sink leaves at once, without a rollback here; MakeErrlogFile then removes the file
// being built.
void WriteLogDatabase(TLogDatabaseSink& sink, TLogFormat format, uint64_t seed, int64_t eventCount,
                      const std::function<void(int64_t)>& progress) {
  for (const std::string& sql : LogSchemaSQL(format)) sink.ExecSQL(sql);
  // One transaction around all the rows spares SQLite a commit for every insert.
  sink.ExecSQL("BEGIN TRANSACTION");
  TLogEventGenerator generator(seed, eventCount);
  // Declared outside the loop because bursts depend on the texts of the previous round.
  TLogEvent event;
  while (generator.Next(event)) {
    sink.InsertEvent(format, event);
    // The row id was inserted explicitly with the event, so it links the attachments without
    // asking the database for the last id.
    for (const TLogAttachment& a : event.Attachments) sink.InsertAttachment(event.RowID, a);
    if (progress && event.RowID % 65536 == 0) progress(event.RowID);
  }
  sink.ExecSQL("COMMIT");
  // The log-entry window looks attachments up by their event; made after the rows, which is faster.
  sink.ExecSQL("CREATE INDEX LOG_ATTACH_LOG_ROWID_idx ON LOG_ATTACH (LOG_ROWID)");
  sink.ExecSQL(std::string("INSERT INTO LOG_VERSION (VERSION) VALUES ('") + LogFormatText(format) + "')");
  // Reports the total even if the loop has just done so: with exactly 65536 events the callback
  // gets that number twice.
  if (progress) progress(eventCount);
}

}  // namespace vt
