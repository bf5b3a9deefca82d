// The tests' reference raw inflate, by zlib directly: what any reader of kit
// containers should make of a container, independent of the kit reader's own
// decompressor, so the two can check each other.
#pragma once

#include <string>

// Raw inflate up to the end of the stream, appended to `unpacked`. False for
// damaged deflate data and for a stream that stops before the end of its final
// block (`unpacked` then holds what came before the damage or the cut).
bool inflate_raw(const std::string& container, std::string& unpacked);

// True when zlib refuses the container for a Huffman code its header sets up
// ("invalid code lengths set", "invalid literal/lengths set", "invalid
// distances set": a code that leaves bit patterns unused or has too many).
// The kit's inflate takes a code that merely leaves patterns unused; the
// bytes it then gives begin with the ones zlib gave before it refused.
bool refused_for_its_code_set(const std::string& container);
