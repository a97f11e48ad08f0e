// SPDX-License-Identifier: Apache-2.0
// One controller as the host knows it: identity, channel, state machine of
// the running exchange and the results of the last ones. The class spans
// several files, one concern each (controller_*.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "controller/intel_hex.h"
#include "controller/reply_sources.h"
#include "support/timer.h"
#include "transport/async_socket.h"

enum : int32_t {
  CMS_COMMSTYPE_NONE = 0,
  CMS_COMMSTYPE_SERIAL = 1,
  CMS_COMMSTYPE_ETHERNET = 2,
};

enum : int32_t {
  MSM_MAINSTATE_IDLE = 0,
  MSM_MAINSTATE_SEND_CMD_DATA = 1,
  MSM_MAINSTATE_BOOT_REQ = 2,
  MSM_MAINSTATE_BOOT_PRE_REFRESH_DELAY = 3,
  MSM_MAINSTATE_BOOT_IP_REFRESH = 4,
  MSM_MAINSTATE_BOOT_SOCKET_WAIT = 5,
  MSM_MAINSTATE_BOOT_MODE = 6,
  MSM_MAINSTATE_APP_VALID_REQ = 7,
  MSM_MAINSTATE_RUN_APP_REQ = 8,
  MSM_MAINSTATE_RUN_APP_PRE_REFRESH_DELAY = 9,
  MSM_MAINSTATE_RUN_APP_IP_REFRESH = 10,
  MSM_MAINSTATE_ERASE_APP_REQ = 11,
  MSM_MAINSTATE_LOAD_APP_REQ = 12,
  MSM_MAINSTATE_LOAD_APP_DATA = 13,
  MSM_MAINSTATE_CHECKSUM_REQ = 14,
  MSM_MAINSTATE_SEND_IP_CMD = 15,
};

enum : int32_t {
  MSM_SUBSTATE_IDLE = 0,
  MSM_SUBSTATE_SENT_DHCP = 1,
  MSM_SUBSTATE_SENT_EXECUTE = 2,
  MSM_SUBSTATE_SENT_FIXED_IP = 3,
  MSM_SUBSTATE_SENT_IP_ADDRESS = 4,
  MSM_SUBSTATE_SENT_IP_MASK = 5,
  MSM_SUBSTATE_SENT_GATEWAY = 6,
  MSM_SUBSTATE_AWAITING_IP_REFRESH = 7,
  MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE = 8,
  MSM_SUBSTATE_AWAITING_SOCKET_CLOSURE_DHCP = 9,
  MSM_SUBSTATE_PRE_REFRESH_DELAY = 10,
};

enum : int32_t {
  CMD_MSGSTATE_IDLE = 0,
  CMD_MSGSTATE_SENT = 1,
  CMD_MSGSTATE_SENT_WITH_TIMEOUT = 2,
  CMD_MSGSTATE_TIMED_OUT = 3,
  CMD_MSGSTATE_RECEIVED = 4,
};

constexpr uint32_t kControllerDataPort = 30313;
constexpr int kInvalidSerialHandle = -1;

// One boot-loader step from boot mode (controller_upgrade.cpp).
struct BootStep;

// What the host knows of a controller when an upgrade ends: whether its
// application runs, and if not, whether it is still there.
enum class ControllerCondition { kRunning, kBootLoaderAppIntact, kBootLoaderAppErased, kUnknown };
// "running", "boot-loader-app-intact", "boot-loader-app-erased", "unknown".
const char* ConditionCode(ControllerCondition condition);
// The same in plain words, with what to do next; it reads on after "the
// controller is" ("running its application, untouched").
const char* ConditionText(ControllerCondition condition);
// A model text that only a boot loader reports (the range table's tokens).
bool IsBootLoaderIdentification(const std::string& model);
// Those tokens, one per boot-loader family.
std::vector<std::string> BootLoaderTokens();

// What a controller's discovery or serial identification may hold: a
// serial number of 1 to 32 printable ASCII characters without space or
// comma, a model and a detail of at most 64 printable characters (UTF-8).
// Anything else could carry a command (a line break in a serial number
// reaches the boot request) or swell the list.
constexpr size_t kMaxSerialNumberLength = 32;
constexpr size_t kMaxDiscoveryFieldLength = 64;
bool ValidSerialNumber(const std::string& serial);
bool ValidDiscoveryField(const std::string& text);

class CController;

// Told when an event handled by a record changed what its status shows, so
// a display reads only the records that changed.
class IControllerObserver {
 public:
  virtual ~IControllerObserver() = default;
  virtual void ControllerChanged(CController& controller) = 0;
};

// A record owns its data socket, held by unique_ptr, so a copy can never
// leave two owners: assignment takes only the copyable fields of a fresh
// record (see operator=). The firmware image is shared and never changes.
class CController : public ISocketEvents, public CTimer {
 public:
  CController();
  ~CController() override;
  // Copies the fields a freshly built record carries into a listed one.
  // The source must own neither a socket nor a file; ownership never moves.
  CController& operator=(const CController& other);
  CController(const CController&) = delete;

  // --- record (identity, accessors) ---
  // False, the record left empty, for a reply without five fields or
  // with a field that breaks the limits above (malformed, when given,
  // tells which).
  bool initialise(const std::string& reply, bool* malformed = nullptr);
  bool setProtocol(const std::string& protocolText);
  std::string getProtocol() const;
  void setFirmwareFileName(const std::string& name);
  // The image of the file named, read and checked once for every controller
  // that loads it; without one an upgrade reads the file itself.
  void setFirmwareImage(std::shared_ptr<const FirmwareImage> image) {
    givenImage = std::move(image);
  }
  // Refuse, before the erase, a file part of whose data lies outside the
  // boot loader's range instead of loading the rest.
  void setStrictRange(bool strict) { strictRange = strict; }
  std::string getFirmwareFileName() const { return firmwareFileName; }
  bool modelContains(const std::string& text) const;
  bool serialNumberStartsWith(const std::string& text) const;
  void appendReceived(const std::string& text) { rxBuffer += text; }
  void decrementSerialPolls() { --serialPollsLeft; }

  std::string getSerialNumber() const { return serialNumber; }
  void setSerialNumber(const std::string& v) { serialNumber = v; }
  std::string getModel() const { return model; }
  void setModel(const std::string& v) { model = v; }
  uint32_t getIPAddress() const { return ipAddress; }
  void setIPAddress(uint32_t v) { ipAddress = v; }
  std::string getCommsPort() const { return commsPort; }
  void setCommsPort(const std::string& v) { commsPort = v; }
  std::string getDiscoveryDetail() const { return discoveryDetail; }
  void setDiscoveryDetail(const std::string& v) { discoveryDetail = v; }
  // Discovery replies taken for this listed record: a rollout waits for a
  // new one to read the version after an upgrade.
  uint32_t getDiscoveryAnswers() const { return discoveryAnswers; }
  std::string getReceived() const { return rxBuffer; }
  void setReceived(const std::string& v) {
    rxBuffer = v;
    rxBufferCut = false;
  }
  int32_t getSerialPolls() const { return serialPollsLeft; }
  void setSerialPolls(int32_t v) { serialPollsLeft = v; }
  int32_t getControllerType() const { return commsType; }
  void setControllerType(int32_t v) { commsType = v; }
  int32_t getControllerState() const { return controllerState; }
  int getSerialHandle() const { return serialHandle; }
  void setSerialHandle(int v) { serialHandle = v; }
  std::string getHostAddress() const { return hostAddress; }
  void setHostAddress(const std::string& v) { hostAddress = v; }
  bool getLastFirmwareUpgradeSuccessful() const { return lastFirmwareUpgradeSuccessful; }
  bool getLastIPChangeSuccessful() const { return lastIPChangeSuccessful; }
  bool getRefreshRequested() const { return refreshRequested; }
  void setRefreshRequested(bool v) { refreshRequested = v; }
  bool getUpgradeInProgress() const { return upgradeInProgress; }
  bool getIPChangeInProgress() const { return ipChangeInProgress; }
  // Why the last upgrade or IP change failed or was refused, in plain
  // words; empty after a success.
  const std::string& getLastFirmwareUpgradeFailureReason() const {
    return lastFirmwareUpgradeFailureReason;
  }
  const std::string& getLastIPChangeFailureReason() const { return lastIPChangeFailureReason; }
  // The controller's state as far as the host knows it, after the last
  // upgrade (or its refusal).
  ControllerCondition getControllerCondition() const { return Condition(); }
  // Where the controller would be left if the host stopped talking to it
  // now (quitting in the middle of an upgrade).
  ControllerCondition ConditionIfLeftNow() const;
  // Where a stop asked for now (RequestStopUpgrade) should leave it:
  // running its previous application before the erase, in its boot loader
  // with the application erased from the erase to the checksum; past the
  // checksum the upgrade is finished (finishing, when given, is set), so
  // the new application runs.
  ControllerCondition ConditionIfStopped(bool* finishing = nullptr) const;
  // Ends a running upgrade at its next safe point: before the erase the
  // previous application is restarted, in the data phase the load stops
  // after the batch in flight, the last steps are finished.
  void RequestStopUpgrade();
  bool getStopRequested() const { return run.stopRequested; }
  // The restart of the previous application after a refusal before the
  // erase is under way.
  bool getRestoring() const { return run.restoring; }
  // The network heard the controller answer discovery.
  void NoteDiscoveryAnswer() { ++discoveryAnswers; }

  // Read-only views for status, tests and diagnostics.
  int32_t getMainState() const { return mainState; }
  int32_t getSubState() const { return subState; }
  int32_t getCmdMsgState() const { return cmdMsgState; }
  int32_t getUserCmdMsgState() const { return userCmdMsgState; }
  int32_t getProtocolValue() const { return protocol; }
  const std::string& getLastSentMessage() const { return lastSentMessage; }
  const std::string& getLastCommand() const { return lastCommand; }
  const std::string& getLastReply() const { return lastReply; }
  bool getReplyInError() const { return replyInError; }
  int32_t getRetriesLeft() const { return retriesLeft; }
  uint32_t getChecksum() const { return checksum; }
  // 64-bit: a file of several GiB must not wrap them.
  uint64_t getFirmwareFileLength() const { return firmwareFileLength; }
  uint64_t getBytesTransferred() const { return bytesTransferred; }
  uint32_t getAddressRangeLow() const { return addressRangeLow; }
  uint32_t getAddressRangeHigh() const { return addressRangeHigh; }
  // Data lines and bytes of the last load left out for lying outside the
  // boot loader's range; data bytes it sent; data bytes of the whole file.
  int64_t getLinesSkipped() const { return run.load.rangeSkippedLines; }
  uint64_t getBytesSkipped() const { return run.load.rangeSkippedBytes; }
  uint64_t getDataBytesSent() const { return run.load.dataBytesSent; }
  uint64_t getFileDataBytes() const { return run.fileDataBytes; }
  CAAsyncSocket* getDataSocket() const { return dataSocket.get(); }
  uint32_t getMsgTimerId() const { return msgTimerId; }
  uint32_t getSocketClosureTimerId() const { return socketClosureTimerId; }
  uint32_t getSerialPollTimerId() const { return serialPollTimerId; }
  // Replies of the serial port are being read, when it has bytes or by the poll.
  bool isReadingSerial() const { return serialWatchFd >= 0 || serialPollTimerId != 0; }
  // One observer at most; null to stop.
  void setObserver(IControllerObserver* o) { observer = o; }

  // --- who answers for this serial number (controller_sources.cpp) ---
  // A discovery reply naming this record: source and claimed address in
  // network byte order. False when the record must not take it: its
  // address is held and the reply came from or claims another one.
  bool NoteDiscoveryReply(uint32_t source, uint32_t claimed, bool badClaim);
  // An upgrade (from its boot request to the version check after it), an
  // IP change or a command holds the record's address: what is sent goes
  // there, and a reply from elsewhere or claiming another address is not
  // taken and ends the sequence at its next safe point, never in success.
  bool getAddressHeld() const { return held; }
  uint32_t getHeldAddress() const { return heldAddress; }
  // The first reply that broke the hold, naming both addresses, or "".
  const std::string& getHoldBreach() const { return holdBreach; }
  // Why the controller's answers since `answersBefore` (its discovery
  // answer count) cannot confirm it, e.g. "could not confirm 100001: the
  // answer came from 127.0.0.66, not 127.0.0.11"; "" when nothing broke
  // the hold.
  std::string ConfirmationTrouble(uint32_t answersBefore) const;
  const ReplySources& getDiscoverySources() const { return discoverySources; }
  // Why nothing may be sent to this controller now ("controller 100001
  // answered from A and B: ..."), or "".
  std::string SourcesConflict() const;
  // A legitimate address change seen by the last upgrade or IP change
  // ("address changed from A to B"), or "".
  const std::string& getAddressChangeNote() const { return addressChangeNote; }

  // --- data channel ---
  bool CheckSocketConnected();
  bool ConfigureTCPSocket(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace);
  bool ConfigureUDPSocket(std::unique_ptr<CAAsyncSocket>& slot, const std::string& localAddress,
                          bool allowReplace);
  bool CloseOrRemoveSocket(std::unique_ptr<CAAsyncSocket>& slot, uint32_t& closureTimerId,
                           bool allowDelete);
  bool DisconnectFromController();
  void ProcessSocketClosureTimer(uint32_t id, uint32_t time);
  bool SendControllerDataMessage(const std::string& message, uint32_t timeout, int32_t retries,
                                 bool broadcastMessage);

  // --- reply reception and framing ---
  void OnSocketReceive(std::string& message, std::string& senderAddress, uint32_t& senderPort,
                       std::string& socketAddress) override;
  void ProcessSerialCommsTimer(uint32_t id, uint32_t time);
  // Serial replies are read as soon as the port has bytes; the 50 ms poll
  // stands in where the port cannot be watched or its reading failed.
  void StartSerialInput();
  void StopSerialInput();
  bool CheckMessageNotNull(std::string reply);
  bool CheckMessageFormat(const std::string& reply, int32_t& promptPosition);
  static bool skipEmptyReply;

  // --- state machine and command exchange ---
  virtual bool RequestSendCommand(int32_t& cmdState, const std::string& command, uint32_t timeout,
                                  int32_t retries);
  bool RequestReceiveMessage(int32_t& cmdState, std::string& reply, bool& inError);
  virtual void ProcessMessageIn(std::string& message, std::string& senderAddress,
                                uint32_t& senderPort);
  void ProcessTimer(uint32_t id, uint32_t time) override;
  virtual void ProcessMainStateTimer(uint32_t id, uint32_t time);
  void HandleChainedCommand();
  void setControllerState(int32_t value);

  // --- firmware upgrade sequence ---
  bool RequestUpgradeFirmware();
  bool RequestBootMode();
  bool RequestEraseApp();
  bool RequestLoadApp();
  bool RequestAppValid();
  bool RequestRunApp();

  // --- firmware image and checksum ---
  // Throws std::invalid_argument (after logging) on a non-hex digit.
  uint8_t FromAsciiHex(const char* position);
  bool ParseLoadLine(LoadLine& record, const std::string& line);
  // parsed, when given, receives the line's record once it parses.
  int32_t AccumulateChecksum(const std::string& line, LoadLine* parsed = nullptr);
  void SetAddressRange(uint32_t low, uint32_t high);
  void SetModelAndAddressRange(const std::string& text, int32_t length);
  int32_t GetVersionNumber(const std::string& text);

  // --- IP configuration sequence ---
  bool RequestIPFixedCommand(const std::string& address, const std::string& mask,
                             const std::string& gateway);
  bool RequestIPDynamicCommand();

  // --- status texts ---
  bool getControllerStatusValues(std::string& mainText, std::string& subText,
                                 std::string& progressText, int32_t& percent, bool& busy);
  bool getControllerCMDStatusValues(std::string& cmdStateText, std::string& command,
                                    std::string& reply, bool& inError);

 protected:
  // Shared steps of the two socket configures.
  bool RetireTcpSocket(CAAsyncSocket& socket, const char* awaitingClosureLine);
  bool ReplaceSocket(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace);
  bool ConfigureFailed(std::unique_ptr<CAAsyncSocket>& slot, bool allowReplace,
                       const char* errorLine);

  // Reply-line rule shared by the boot-loader and IP reply handlers. Returns
  // false when the reply fails the format check (already logged). Otherwise
  // fills the reply line and, when checkEcho, requires the echo (logging the
  // error and returning false without it); answer = line without the echo.
  bool ParseReplyLine(const std::string& reply, bool checkEcho, std::string& replyLine,
                      std::string& answer);
  // Resend step of a waiting state: true when the message was sent again,
  // false when the give-up action is due (usedUp tells why).
  bool ResendStep(bool& retriesUsedUp);
  // Timing fallback after a failed first transmission.
  void EnterTimingFallback(const std::string& message, uint32_t timeout, int32_t retries);
  void StartChainLink(int32_t link);

  // Sequence steps and handlers (bodies shared by the public requests and
  // the request chain).
  bool BootModeStep();
  bool EraseAppStep();
  bool LoadAppStep();
  bool AppValidStep();
  bool RunAppStep();
  void ProcessMessageInSEND_CMD_DATA(const std::string& reply);
  void ProcessMessageInBOOT_REQ(const std::string& reply);
  void ProcessMessageInAPP_VALID_REQ(const std::string& reply);
  void ProcessMessageInERASE_APP_REQ(const std::string& reply);
  void ProcessMessageInRUN_APP_REQ(const std::string& reply);
  void ProcessMessageInLOAD_APP_REQ(const std::string& reply);
  void ProcessMessageInLOAD_APP_DATA(const std::string& reply);
  void ProcessMessageInCHECKSUM_REQ(const std::string& reply);
  void ProcessMessageInSEND_IP_CMD(const std::string& reply);
  // Time-out branches of ProcessMainStateTimer owned by the sequences.
  void UpgradeStateTimeout();
  void LoadStateTimeout();
  void IPStateTimeout();
  // Helpers of the upgrade and IP sequences.
  bool StepFromBootMode(int32_t waitState);
  bool RunStepFromBootMode(const BootStep& step);
  bool VersionBeforeEraseStep();
  void ProcessVersionBeforeErase();
  // Checks the image against the current range; false with failureReason
  // set.
  bool RecheckKeptFile();
  // The image of the file named: the one given, or read now. False with
  // failureReason set (logged) and the check's summary in refused.
  bool TakeImage(FirmwareFileSummary* refused = nullptr);
  bool SendBootRequest();
  void EndUpgradeAsFailed();
  void IPChangeFailed(const std::string& reason);
  // Reasons: the one a failure ending records, the last rejected answer
  // (which explains a later give-up better than the silence does), and the
  // plain text of an answer.
  void SetFailureReason(const std::string& reason) { failureReason = reason; }
  void NoAnswerReason(const char* what, int32_t tries);
  void NoteRejectedAnswer(const std::string& reply, const char* who = "the boot loader");
  bool TakeReplyLine(const std::string& reply, bool checkEcho, std::string& replyLine,
                     std::string& answer);
  void RefuseUpgrade(const std::string& reason);
  // The replies heard from a sequence's request to its first irreversible
  // command: two sources, a claim that is not the source or an address no
  // controller can have stop it. True (reason set, logged) when it must
  // stop; a single move to a new address is accepted and noted.
  void StartReplyWatch();
  bool ReplyWatchRefuses(const char* nothingDone);
  void StopReplyWatch() { watchingReplies = false; }
  // Asks the network to look for the controller again, expecting it may
  // answer from a new address: who answered so far no longer counts.
  void RequestFreshListing() {
    refreshRequested = true;
    discoverySources.Clear();
  }
  bool RefuseIPChangeForSources();
  // Holds the current address; a held IP change also takes replies from
  // `allowed` (0: from the first new address that answers for itself).
  void HoldAddress();
  void AllowHeldMove(uint32_t allowed);
  bool HeldAccepts(uint32_t source, uint32_t claimed);
  void NoteHoldBreach(uint32_t source, uint32_t claimed);
  // The command waiting for its reply ends unanswered.
  void EndSendForBreach();
  void RefuseIPChange(const std::string& reason);
  bool SendIPCommand(int32_t nextSubState, const char* infoLine, uint32_t timeout = 500,
                     int32_t retries = 0);

  // Endings of a failed upgrade step. UpgradeFailed: logs "Firmware Upgrade
  // Failed", clears both upgrade flags, then the INFO line (none when null)
  // and idle. StepFailed: the upgrade fails when one runs, else the INFO
  // line and boot mode. LoadFailed: closes the firmware file, logs the
  // error text (none when empty), then the step fails. All stop the
  // message timer.
  // What the status shows, compared before and after each event.
  struct StatusMark {
    int32_t main, sub, cmd;
    uint64_t bytes, length;
    bool upgrading, changingIP;
    bool operator==(const StatusMark&) const = default;
  };
  StatusMark Mark() const {
    return {mainState,          subState,          cmdMsgState,       bytesTransferred,
            firmwareFileLength, upgradeInProgress, ipChangeInProgress};
  }
  // Bumps the generation and tells the observer when the mark moved.
  void NoteChange(const StatusMark& before);

  void UpgradeFailed(const char* idleLine);
  // A broken hold is the reason an upgrade ends with.
  void PreferBreachReason();
  // Endings of the upgrade (controller_endings.cpp).
  void BeginEndings();
  // The one derivation of the condition from the run's facts.
  ControllerCondition Condition() const;
  void EnteredBootMode();
  void EraseAnswered(bool acknowledged);
  // Takes a failure over when the controller sits in its boot loader with
  // its application untouched: marks it valid and runs it first.
  bool RestoreInstead();
  // The reason a failure ends with, the restart's outcome added.
  std::string EndingReason(const std::string& reason);
  // A refresh after "DG" that still hears the boot loader, or nothing.
  bool RunConfirmed(std::string& why);
  void SucceedOrEndRestore();
  // The chain stops here when a stop was asked for; true when it did.
  bool StopAtLink(int32_t link);
  bool StopBeforeNextBatch();
  // The batches of the data phase go to one peer: tied to it, the UDP data
  // socket sends without an address and the system drops what others send
  // to it. Untied for every other message.
  void TieDataSocket();
  void UntieDataSocket();
  void StepFailed(const char* bootModeLine);
  void LoadFailed(const std::string& errorText);
  // Next batch of image lines, each followed by ";". False with errorText set when the load must
  // stop.
  bool ReadBatch(std::string& batch, std::string& errorText);
  void CloseFirmwareFile();
  void EndLoadAfterFault();
  // The one line that tells the out-of-range lines not logged one by one.
  void LogSkippedSummary();
  // A data record of count bytes at that word address, as the load takes
  // it: outside the boot loader's range it is counted and skipped (logged
  // the first few times) and true is returned; else false.
  bool SkipOutsideRange(uint32_t wordAddress, uint32_t count);
  // A data record in range: its word sum into the checksum, its bytes sent.
  void TakeData(uint32_t wordSum, uint32_t count);
  // One read of the serial port and the replies it completes; false when
  // the read failed (logged).
  bool ReadSerialInput();
  void OnSerialReadable();
  // A read or write of the serial port failed with error: when the device
  // is gone (EIO, ENXIO, ENODEV, the node removed) the upgrade ends at once.
  void NoteSerialFailure(int error);
  void EndForVanishedPort();

  std::string newIPAddress;
  std::string newIPMask;
  std::string newGateway;
  int serialHandle = kInvalidSerialHandle;
  std::string serialNumber;
  std::string model;
  uint32_t ipAddress = 0;
  std::string commsPort;
  std::string discoveryDetail;
  std::string rxBuffer;
  bool rxBufferCut = false;  // bytes were dropped at the cap since the last reply
  std::string tcpRx;         // TCP bytes after the last prompt
  bool replyCut = false;     // the reply being handed on is one of those
  int32_t serialPollsLeft = 0;
  std::unique_ptr<CAAsyncSocket> dataSocket;
  int32_t commsType = CMS_COMMSTYPE_NONE;
  int32_t controllerState = 0;
  int32_t mainState = MSM_MAINSTATE_IDLE;
  int32_t protocol = 0;
  int32_t cmdMsgState = CMD_MSGSTATE_IDLE;
  std::string lastSentMessage;
  int32_t userCmdMsgState = CMD_MSGSTATE_IDLE;
  std::string lastCommand;
  std::string lastReply;
  bool replyInError = false;
  bool broadcast = true;
  int32_t retriesLeft = 0;
  uint32_t sendTimeout = 0;
  std::string hostAddress;
  uint32_t msgTimerId = 0;
  uint32_t socketClosureTimerId = 0;
  uint32_t serialPollTimerId = 0;
  int serialWatchFd = -1;  // the serial handle the loop watches for us
  bool portVanished = false;
  std::string vanishedReason;  // "the serial port PATH disappeared"
  uint32_t vanishTimerId = 0;
  int32_t subState = MSM_SUBSTATE_IDLE;
  uint32_t checksum = 0;
  uint32_t addressExtension = 0;
  std::shared_ptr<const FirmwareImage> firmwareImage;  // of the running load
  std::shared_ptr<const FirmwareImage> givenImage;
  size_t imageLine = 0;  // next line of the image the load reads
  std::string firmwareFileName;
  uint64_t firmwareFileLength = 0;
  uint64_t bytesTransferred = 0;
  int32_t chainIndex = -1;
  int32_t chainLink = 0;
  bool upgradeInProgress = false;
  bool ipChangeInProgress = false;
  bool lastFirmwareUpgradeSuccessful = false;
  bool lastIPChangeSuccessful = false;
  int64_t checksumLineCount = 0;
  bool refreshRequested = false;
  uint32_t addressRangeLow = 0;
  uint32_t addressRangeHigh = 0x1EFFFE;
  // Out-of-range data lines are logged one by one only up to this many, so
  // a large image cannot push the log's history out of its ring.
  static constexpr int32_t kSkippedLinesLogged = 5;
  // What one upgrade run knows of itself, begun afresh at its request.
  struct UpgradeRun {
    bool foundInBootLoader = false;  // the upgrade began in the boot loader
    bool bootRequestSent = false;
    bool eraseSent = false, eraseRefused = false, eraseDone = false;
    bool restoring = false;
    bool stopRequested = false;
    std::string restoreReason;        // why the upgrade failed before the restart
    bool bootRangeKnown = false;      // the boot loader's "VR" answer came this upgrade
    bool versionBeforeErase = false;  // the version request out is the one before the erase
    uint64_t fileDataBytes = 0;
    // What the host knows of where the controller is (Condition()): the
    // events of the run, and what the last check found, which outranks
    // the events before it (a refused start, the look after the run, the
    // end).
    bool enteredBootLoader = false;  // from its running application
    bool markedValid = false;        // the new image, after the erase
    std::optional<ControllerCondition> checked;
    // What one load sent and left out, begun afresh at its first batch too.
    struct Load {
      int64_t rangeSkippedLines = 0;
      uint64_t rangeSkippedBytes = 0;
      uint64_t dataBytesSent = 0;
      bool skippedSummaryLogged = false;
      int64_t loadLineNumber = 0;  // line of the file the load read last
    } load;
  };
  UpgradeRun run;
  uint32_t discoveryAnswers = 0, answersBeforeRunRefresh = 0;
  // Further refreshes after the run command while no reply has come: among
  // thousands answering one broadcast, the system may drop this one's.
  int32_t runRefreshesLeft = 0;
  bool strictRange = false;  // refuse a file with data outside the range

  // The upgrade keeps the image it checked until its load ends.
  bool firmwareFileChecked = false;
  bool checkedWithRange = false;
  uint32_t checkedRangeLow = 0, checkedRangeHigh = 0;
  uint32_t checkedChecksum = 0;
  std::string failureReason;
  std::string answerTrouble;
  std::string lastFirmwareUpgradeFailureReason;
  std::string lastIPChangeFailureReason;

  ReplySources discoverySources;  // since the record was listed
  ReplySources watchedSources;    // since the running sequence's request
  bool watchingReplies = false;
  uint32_t watchStartAddress = 0;
  bool held = false;
  uint32_t heldAddress = 0;
  bool moveAllowed = false;
  uint32_t allowedAddress = 0;  // 0 with moveAllowed: the first new one
  uint32_t ipChangeTarget = 0;  // a fixed IP change's new address
  uint32_t breachSource = 0;
  std::string holdBreach;
  std::string addressChangeNote;
  IControllerObserver* observer = nullptr;
};
