// The server's side of the agent link, reduced to what the transfer benchmark needs and written
// in C++ so that the agent, not the driver, is what limits the figures: it accepts one agent on
// 127.0.0.1, then for each round times a "stream" of the whole file (counting the binary frames)
// and an upload of the same size as 512 KiB "write" chunks in base64, each sent after the
// previous one was answered, as the server sends them. Prints one line per measure.
//
// Usage: driver ROUNDS BYTES (prints "port N" first; the agent must then connect)
#include <openssl/evp.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: driver ROUNDS BYTES\n";
    return 2;
  }
  const int rounds = std::stoi(argv[1]);
  const int64_t bytes = std::stoll(argv[2]);
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::cout << "port " << acceptor.local_endpoint().port() << std::endl;
  tcp::socket socket = acceptor.accept();
  socket.set_option(tcp::no_delay(true));
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.accept();
  ws.auto_fragment(false);
  ws.read_message_max(64 * 1024 * 1024);
  beast::flat_buffer buffer;
  constexpr size_t kChunk = 524288;
  std::vector<unsigned char> chunk(kChunk);
  for (size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  }
  std::string encoded(4 * ((kChunk + 2) / 3) + 1, '\0');
  for (int round = 0; round < rounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    ws.text(true);
    ws.write(boost::asio::buffer(
        "{\"id\":\"s" + std::to_string(round) +
        "\",\"action\":\"stream\",\"path\":\"big.bin\",\"size\":" + std::to_string(bytes) + "}\n"));
    int64_t got = 0;
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      if (ws.got_binary()) {
        got += static_cast<int64_t>(buffer.size());
        continue;
      }
      break;
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got != bytes) {
      std::cerr << "stream gave " << got << " bytes: " << beast::buffers_to_string(buffer.data())
                << "\n";
      return 1;
    }
    std::cout << "down " << static_cast<double>(bytes) / seconds / 1e6 << std::endl;

    start = std::chrono::steady_clock::now();
    for (int64_t offset = 0; offset < bytes; offset += kChunk) {
      // Encoded for every chunk, as the server encodes what it reads from the request.
      const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), chunk.data(),
                                    static_cast<int>(kChunk));
      std::string message = "{\"id\":\"u" + std::to_string(offset) +
                            "\",\"action\":\"write\",\"path\":\"up.bin\",\"data\":\"";
      message.append(encoded.data(), static_cast<size_t>(n));
      message += "\"";
      if (offset != 0) {
        message += ",\"offset\":" + std::to_string(offset);
      }
      message += "}\n";
      ws.text(true);
      ws.write(boost::asio::buffer(message));
      buffer.clear();
      ws.read(buffer);
      const std::string reply = beast::buffers_to_string(buffer.data());
      if (reply.find("\"error\"") != std::string::npos) {
        std::cerr << "write failed: " << reply << "\n";
        return 1;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "up " << static_cast<double>(bytes) / seconds / 1e6 << std::endl;
  }
  return 0;
}
