#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/fake_catalogue.h"
#include "support/fake_pictures.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace velunor::testing {

/// Every outside service the desktop self-check reaches, on 127.0.0.1: the media
/// platform with a track page ("Artist - Song") and a short video, both music
/// catalogues knowing the song, an HTTPS picture server with its cover and the
/// package index. `settings_json` points a data folder's settings at them.
class SelfCheckWorld {
  public:
    SelfCheckWorld();

    /// settings.json for the program under test; `audio_path` is the platform path
    /// of the self-check's track link.
    std::string settings_json(const std::string& audio_path = "/track/song") const;
    /// Environment on top of the data and output folders: the test CA as trust.
    std::map<std::string, std::string> env() const;

    FakePlatform& platform() { return platform_; }

  private:
    TempDir media_;
    TestCa ca_;
    FakePlatform platform_;
    FakePictures pictures_;
    FakeCatalogue itunes_, deezer_, index_;
};

}  // namespace velunor::testing
