#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/user_error.h"

namespace velunor::downloader {

/// The website's refusal of links from platforms it does not serve. The sentence
/// stays the one every refusal has always had; the links it is about travel beside
/// it, so that a paste of several links can say which of them is refused.
class RefusedLinks : public UserError {
  public:
    explicit RefusedLinks(std::vector<std::string> links)
        : UserError(ErrorKind::NotSupported,
                    "Auf der Website gehen nur Links von YouTube, SoundCloud, Instagram und "
                    "TikTok. Für andere Seiten gibt es das Programm zum Download."),
          links_(std::move(links)) {}

    /// The refused links as pasted (trimmed), in their order.
    const std::vector<std::string>& links() const { return links_; }

  private:
    std::vector<std::string> links_;
};

}  // namespace velunor::downloader
