// The configuration guard: XmlMap::Parse (the measure of the text against
// the limits, then TinyXML's parse, then the map) against TinyXML's parse
// plus the same map without the measure, on the configuration file as the
// client ships it and on one grown to 1 MiB; the measure alone against
// TinyXML's parse alone; and XmlMap::Parse against TinyXML's parse alone,
// shown for the map's share.
//   bench_config [SMALL_PARSES] [LARGE_PARSES] [ROUNDS]
// Exit 0 whether or not the target is met; 1 when a run went wrong.

#include "XmlMap.h"
#include "XmlMapLimits.h"

#include <windows.h>

#include <tinyxml.h>

#include "bench_clock.h"
#include "bench_config_text.h"
#include "bench_report.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// XmlMap::Parse's time over TinyXML's parse plus the map, at most; and the
// measure's over TinyXML's parse alone.
constexpr double kTarget = 1.1;
constexpr double kMeasureTarget = 0.15;

// Parses per second, or a negative value when a parse failed; with_map
// also builds the map from TinyXML's tree and, as XmlMap does, keeps it on
// the heap past the document's end: XmlMap::Parse without the measure.
double tinyxml_parses(const std::string &text, int n, bool with_map)
{
    TiXmlBase::SetCondenseWhiteSpace(false); // as XmlMap parses
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        XmlMapNode *tree = nullptr;
        {
            TiXmlDocument document;
            document.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
            if (document.Error() || !document.RootElement())
                return -1;
            if (with_map)
                tree = new XmlMapNode(document.RootElement());
        }
        const bool found = !with_map || tree->HasKey("LogTrace");
        delete tree;
        if (!found)
            return -1;
    }
    return n / (seconds_now() - t0);
}

double measures(const std::string &text, int n)
{
    // The measure's contract: three zero bytes after the terminator.
    std::string padded = text;
    padded.append(3, '\0');
    double t0 = seconds_now();
    for (int i = 0; i < n; i++)
        if (MeasureXmlText(padded.c_str()).overLimit)
            return -1;
    return n / (seconds_now() - t0);
}

double xmlmap_parses(const std::string &text, int n)
{
    double t0 = seconds_now();
    for (int i = 0; i < n; i++) {
        XmlMap map;
        try {
            map.Parse(text.c_str());
        } catch (const XmlMapException &) {
            return -1;
        }
        if (!map.HasKey("LogTrace"))
            return -1;
    }
    return n / (seconds_now() - t0);
}

}  // namespace

int main(int argc, char **argv)
{
    int small = argc > 1 ? std::atoi(argv[1]) : 5000;
    int large = argc > 2 ? std::atoi(argv[2]) : 10;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (small <= 0 || large <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_config [SMALL_PARSES] [LARGE_PARSES] [ROUNDS] (positive numbers)\n");
        return 2;
    }
    const char *kBench = "configuration guard";
    struct Text {
        std::string name, text;
        int parses;
    } texts[] = {
        {"real file", bench::real_config(), small},
        {"1 MiB file", bench::grown_config(1 << 20), large},
    };
    int status = 0;
    for (const Text &t : texts) {
        XmlTextShape shape = MeasureXmlText((t.text + std::string(3, '\0')).c_str());
        bench::Rounds r;
        int tiny = r.add([&] { return tinyxml_parses(t.text, t.parses, false); });
        int guard = r.add([&] { return measures(t.text, t.parses); });
        int unguarded = r.add([&] { return tinyxml_parses(t.text, t.parses, true); });
        int ours = r.add([&] { return xmlmap_parses(t.text, t.parses); });
        if (!r.run(rounds)) {
            std::fprintf(stderr, "bench_config: a parse of the %s failed\n", t.name.c_str());
            status = 1;
            continue;
        }
        const double us_tiny = 1e6 / r.best(tiny), us_guard = 1e6 / r.best(guard), us_ours = 1e6 / r.best(ours),
                     us_map = 1e6 / r.best(unguarded) - us_tiny;
        std::printf("%s: %zu bytes, %lu nodes, depth %lu; %d parses, best of %d rounds\n", t.name.c_str(),
                    t.text.size(), shape.nodes, shape.depth, t.parses, rounds);
        std::printf("  where XmlMap::Parse's time goes (us): %.1f = TinyXML %.1f + the map %.1f + the measure %.1f + "
                    "the rest (finding the end of the text) %.1f\n",
                    us_ours, us_tiny, us_map, us_guard, us_ours - us_tiny - us_map - us_guard);
        const double mb = double(t.text.size()) / 1e6;
        bench::row(kBench, "TinyXML parse alone, " + t.name, r.best(tiny) * mb, "MB/s");
        bench::row_time(kBench, "the measure alone, " + t.name, r.best(guard) * mb, "MB/s", "TinyXML",
                        r.ratio(guard, tiny), kMeasureTarget);
        bench::row(kBench, "TinyXML parse + the map, " + t.name, r.best(unguarded) * mb, "MB/s");
        bench::row_time(kBench, "XmlMap::Parse, " + t.name, r.best(ours) * mb, "MB/s", "TinyXML", r.ratio(ours, tiny),
                        0);
        bench::row_time(kBench, "XmlMap::Parse, " + t.name, r.best(ours) * mb, "MB/s", "TinyXML+map",
                        r.ratio(ours, unguarded), kTarget);
    }
    return status;
}
