/*
 * Copies fields between an ID3v2 tag and the module's own values. Plain text fields go through
 * ID3_MAP in both directions; comment, lyrics and cover need their own frame classes and are
 * handled after it. Writing changes the tag in memory only: for a field to change, the old frames
 * are removed before a new one is added, and saving is left to the caller.
 */
#include <taglib/attachedpictureframe.h>
#include <taglib/commentsframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/textidentificationframe.h>
#include <taglib/unsynchronizedlyricsframe.h>

#include <utility>

#include "tags/formats.h"

namespace velunor::tags {

namespace {

using namespace TagLib;

// Comments, lyrics and the cover have rules of their own.
constexpr std::pair<FieldIndex, const char*> ID3_MAP[] = {
    {TITLE, "TIT2"}, {ARTIST, "TPE1"}, {ALBUM, "TALB"}, {ALBUMARTIST, "TPE2"}, {YEAR, "TDRC"},
    {GENRE, "TCON"}, {TRACK, "TRCK"},  {DISC, "TPOS"},  {COMPOSER, "TCOM"},
};

// Frames we add are UTF-8; a tag saved as version 2.3, which has no UTF-8, gets
// UTF-16 from TagLib instead.
constexpr auto ENCODING = String::UTF8;
// ID3v2 comment and lyrics frames carry a three-letter language code; deu is German in ISO 639-2.
const ByteVector LANGUAGE("deu", 3);

}  // namespace

void read_id3(const ID3v2::Tag& tag, ReadResult& out) {
    const ID3v2::FrameListMap& frames = tag.frameListMap();
    for (const auto& [field, id] : ID3_MAP) {
        auto it = frames.find(id);
        if (it == frames.end() || it->second.isEmpty()) continue;
        // Version 2.3 year frames arrive here already merged into TDRC by TagLib.
        auto* text = dynamic_cast<const ID3v2::TextIdentificationFrame*>(it->second.front());
        // A frame may hold several strings; only the first is used. The cast gives null for a
        // frame of another class, which is then skipped.
        if (text && !text->fieldList().isEmpty()) {
            out.tags.values[field] = from_taglib(text->fieldList().front());
        }
    }
    // In stored order: the first non-empty comment and lyrics win, and the first
    // picture of any type.
    std::string& comment = out.tags.values[COMMENT];
    std::string& lyrics = out.tags.values[LYRICS];
    for (const ID3v2::Frame* frame : tag.frameList()) {
        if (auto* c = dynamic_cast<const ID3v2::CommentsFrame*>(frame)) {
            // Empty text doubles as the sign that nothing was found yet, so a later comment can
            // still fill the field.
            if (comment.empty()) comment = from_taglib(c->text());
        } else if (auto* l = dynamic_cast<const ID3v2::UnsynchronizedLyricsFrame*>(frame)) {
            if (lyrics.empty()) lyrics = from_taglib(l->text());
        } else if (auto* p = dynamic_cast<const ID3v2::AttachedPictureFrame*>(frame)) {
            if (!out.cover) out.cover = from_bytes(p->picture());
        }
    }
}

void apply_id3(ID3v2::Tag& tag, const TagChanges& changes) {
    for (const auto& [field, id] : ID3_MAP) {
        const auto& value = changes.fields[field];
        // No value leaves the field alone, an empty one deletes it, text replaces it. Removing
        // first clears all frames of the id: two TCON frames and the new value Jazz end as one
        // frame.
        if (!value) continue;
        tag.removeFrames(id);
        if (value->empty()) continue;
        auto* frame = new ID3v2::TextIdentificationFrame(id, ENCODING);
        frame->setText(to_taglib(*value));
        // The tag takes ownership of the frame, so it must not be deleted here.
        tag.addFrame(frame);
    }
    if (const auto& value = changes.fields[COMMENT]) {
        tag.removeFrames("COMM");
        if (!value->empty()) {
            auto* frame = new ID3v2::CommentsFrame(ENCODING);
            frame->setLanguage(LANGUAGE);
            frame->setText(to_taglib(*value));
            tag.addFrame(frame);
        }
    }
    if (const auto& value = changes.fields[LYRICS]) {
        tag.removeFrames("USLT");
        if (!value->empty()) {
            auto* frame = new ID3v2::UnsynchronizedLyricsFrame(ENCODING);
            frame->setLanguage(LANGUAGE);
            frame->setText(to_taglib(*value));
            tag.addFrame(frame);
        }
    }
    // Must come before the new cover is added, which is an APIC frame too and would be removed
    // with the old ones.
    if (changes.drops_pictures()) tag.removeFrames("APIC");
    if (changes.has_new_picture()) {
        auto* frame = new ID3v2::AttachedPictureFrame;
        frame->setTextEncoding(ENCODING);
        frame->setMimeType(String(std::string(mime(*changes.cover))));
        frame->setType(ID3v2::AttachedPictureFrame::FrontCover);
        frame->setDescription("Cover");
        frame->setPicture(to_bytes(*changes.cover));
        tag.addFrame(frame);
    }
}

}  // namespace velunor::tags
