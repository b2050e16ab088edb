// The transfer commands and passive mode of the control connection. They
// answer as unsupported until the data connection serves them.
#include "ftp/ReplyText.h"
#include "ftp/User.h"

int CUser::HandleRETRCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSTORCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleAppendCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleSTOUCommand() { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleLISTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleNLSTCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
int CUser::HandlePASVCommand() { return SendReply(reply::kUnsupported), 0; }
int CUser::HandleEPSVCommand(std::string&) { return SendReply(reply::kUnsupported), 0; }
