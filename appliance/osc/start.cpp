/*
 * Builds the OSC server from the data directory's configuration and starts its loop on a task of
 * its own. A load error, an invalid listen address or a failed bind is returned as the error; a
 * disabled configuration gives a null pointer, not an error.
 */
#include "osc/server.hpp"
#include "platform/log.hpp"

namespace lumivar::osc {

Result<std::unique_ptr<oscServer>> startOSC(std::stop_token ctx, const std::string& dataDir,
                                            std::shared_ptr<http::Client> client, log::Logger& logger,
                                            oscStartOptions options) {
    auto config = loadOSCConfig(dataDir);
    if (!config) return config.error();
    if (!config->enabled) return std::unique_ptr<oscServer>();

    auto local = listenEndpoint(*config);
    if (!local) return local.error();
    auto socket = net::UdpSocket::open(*local);
    if (!socket) return socket.error();

    // An injected backend takes precedence; the client is used only when none is given.
    oscBackend backend = options.backend ? std::move(options.backend) : oscProxyBackend(std::move(client));
    auto server = std::make_unique<oscServer>(std::move(*socket), std::move(*config), std::move(backend),
                                              std::move(options.clock));
    logger.info("osc.ready", {{"address", server->config().listen}, {"peers", int64_t(server->config().peers.size())}});
    server->start(ctx, options.manualTicks);
    return server;
}

}  // namespace lumivar::osc
