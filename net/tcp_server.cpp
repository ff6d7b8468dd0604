#include "net/tcp_server.h"

// Placeholder bodies; the engine follows.
namespace velmora {

StartSettings clampStartSettings(StartSettings requested) { return requested; }
int receiveBufferSizeFor(int connectionLimit) { return connectionLimit <= 10000 ? 81920 : 8192; }
bool setUpEngine() { return false; }
bool engineIsSetUp() { return false; }
ServerStatus serverStatus(int) { return {}; }
bool markServerStopped(int) { return false; }
StartSettings serverSettings(int) { return {}; }

int TcpServer::start(int, AcceptHandler, CloseHandler, ReceiveHandler, TimeoutHandler, Text&, int, int,
                     int, int, int, int, int, int, int) {
    return 0;
}
int TcpServer::stop() { return 0; }
int TcpServer::send(int, int, const Bytes&) { return 0; }
Bytes TcpServer::readReceived(int, int, int) { return {}; }
int TcpServer::closeConnection(int, int) { return 0; }
int TcpServer::listeningSocket() { return 0; }
int64_t TcpServer::lastActivityTime(int) { return 0; }
int TcpServer::touch(int) { return 0; }
int TcpServer::setConnectionTimeout(int, int) { return 0; }
int TcpServer::remainingTime(int) { return 0; }
void TcpServer::peerInfo(int, Text&, int&, int&) {}
int TcpServer::setUserValue(int, int) { return 0; }
int TcpServer::getUserValue(int) { return 0; }
int TcpServer::setDefaultTimeout(int) { return 0; }
int TcpServer::idleSlotCount() { return 0; }
int TcpServer::connectedSlotCount() { return 0; }

int send(int, int, int, const Bytes&) { return 0; }
Bytes readReceived(int, int, int, int) { return {}; }
void peerInfo(int, int, Text&, int&, int&) {}
int setConnectionTimeout(int, int, int) { return 0; }
int closeConnection(int, int, int) { return 0; }

}  // namespace velmora
