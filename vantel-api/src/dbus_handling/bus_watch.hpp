#pragma once
// The bus connection's socket watched from an Asio io_context (see dbus::SocketWatch): a
// backend call sent from a worker's context has its reply read there, on the thread that serves
// the request, instead of on the connection's loop thread and then handed over to the worker.

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "libs/dbus/dbus.hpp"

namespace vantel_api::dbus_handling {

// The watch of `connection`'s socket in the io_context `ex` runs on, made on first use and kept
// as long as that context; empty when `ex` does not run on an io_context (a thread pool), whose
// calls are then read by the loop thread.
std::shared_ptr<dbus::SocketWatch> bus_watch_for(const boost::asio::any_io_executor& ex,
                                                 const dbus::Connection& connection);

}  // namespace vantel_api::dbus_handling
