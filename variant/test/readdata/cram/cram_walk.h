// Walks a CRAM file through the file layer: opens it, reads every container
// header, compression header block and slice, checks that slices start at
// their landmarks and containers end at their lengths, and decompresses
// every block whose method the layer decodes.
#pragma once

#include <map>
#include <string>

struct CramWalk {
    bool opened = false;
    bool ok = false;   // walked to the end of the stream without error
    std::string error; // what failed, when !ok
    int eof = -1;      // end-of-file state at the end
    int version = 0;
    std::string header; // header text as read
    int containers = 0, slices = 0, blocks = 0;
    int decompressed = 0;       // blocks decompressed (methods 0 to 4)
    int unsupported = 0;        // blocks of other methods (left compressed)
    std::map<int, int> methods; // stored method -> blocks
    int ransOrder[2] = {0, 0};  // rANS blocks by order
};

CramWalk walkCram(const std::string& path, bool ignoreCrc = false);
