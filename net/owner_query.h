#pragma once
// Whether the calling thread owns a connection right now (it runs one of
// the connection's events or tasks): what it does to the connection then
// happens in order with everything else of it; any other thread posts a
// task instead (TcpServer::post). For the HTTP layer's writers.
namespace velmora {

bool runsOnOwner(int serverNumber, int slot);

}  // namespace velmora
