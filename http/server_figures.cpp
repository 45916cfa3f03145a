/*
 * Keeps a borrowed pointer to the current figures source in an atomic; it is null until one is
 * set.
 */
#include "http/server_figures.hpp"

#include <atomic>

namespace ostrel {

namespace {

std::atomic<const ServerFiguresSource*> currentSource{nullptr};

}  // namespace

void setServerFiguresSource(const ServerFiguresSource* source) {
  currentSource.store(source);
}

const ServerFiguresSource* serverFiguresSource() {
  return currentSource.load();
}

}  // namespace ostrel
