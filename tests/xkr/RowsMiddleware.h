// RowsMiddleware: a driver of the component tests, registered as "Rows". Its queries serve a
// fixed table (ID integer, NAME string; RowsControl().RowCount rows), find parameters written
// ":name" in their SQL, and record what reaches them; its connections can be told to report a
// lost connection a number of times (schema calls, transactions, Open, ExecSQL) and rebuild
// themselves on RecreateBrokenConnexion.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "xkr/FakeMiddleware.h"

namespace vt::test {

struct TRowsControl {
  std::atomic<int> RowCount{3};
  std::atomic<int> LoseConnection{0};  // the next n driver calls raise EXKRLostConnexion
  std::atomic<int> Recreates{0};
  std::atomic<int> Executes{0};
  std::atomic<int> Opens{0};
  std::atomic<int> FailExec{0};        // the next n ExecSQL raise "Rows exec failed"
  std::atomic<int> FailClose{0};       // the next n Close of an open query raise "Rows close failed"
  // Run inside every TableNames call when set (set it before other threads start).
  std::function<void()> DuringTableNames;
};
TRowsControl& RowsControl();
void ResetRowsControl();

class TRowsConnection : public TFakeConnection {
  VT_CLASS(TRowsConnection, TFakeConnection)
 public:
  void RecreateBrokenConnexion(const String& params) override;
  String TableNames(bool) override;
  void StartTransaction(TXKRTransactionMode mode) override;
  // Raises EXKRLostConnexion while RowsControl().LoseConnection is above 0 (counting it down).
  static void MaybeLose();
};

class TRowsField : public TXKRField {
  VT_CLASS(TRowsField, TXKRField)
 public:
  TRowsField(String name, TXKRFieldType type) : FName(std::move(name)), FType(type) {}
  TXKRFieldType DataType() override { return FType; }
  String FieldName() override { return FName; }
  bool IsNull() override {
    DoCheckActiveRecord();
    return false;
  }
  String AsString() override;
  int32_t AsInteger() override;
  using TXKRField::AsString;
  int Row = 0;

 private:
  String FName;
  TXKRFieldType FType;
};

class TRowsQuery : public TCustomXKRQuery {
  VT_CLASS(TRowsQuery, TCustomXKRQuery)
 public:
  void SetConnexion(TCustomXKRConnection* connexion) override { FConnexion = connexion; }
  TCustomXKRConnection* GetConnexion() override { return FConnexion; }
  void PopulateParams() override;
  void Open(uint32_t& autoTxCount) override;
  void Close() override;
  void Next() override;
  bool Eof() override { return FRow >= RowsControl().RowCount; }
  void ExecSQL(uint32_t& autoTxCount) override;
  bool Active() override { return FActive; }
  void Prepare() override { FPrepared = true; }
  void UnPrepare() override { FPrepared = false; }
  bool Prepared() override { return FPrepared; }
  void SetSQL(const String& commaTextValue) override;
  void NotifyConnexionLost() override { ++LostNotices; }

  String SQLCommaText;
  int LostNotices = 0;

 private:
  TCustomXKRConnection* FConnexion = nullptr;
  bool FActive = false;
  bool FPrepared = false;
  int FRow = 0;
};

void RegisterRowsMiddleware();
// Frees the families no connexion uses any more (and the families object when none is left), so
// that a test leaves the pool as it found it.
void SweepUnusedFamilies();

}  // namespace vt::test
