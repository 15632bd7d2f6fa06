// The JSON writer beside cJSON, on the documents of bench/json.sh (which
// runs Go's encoding/json on the same data, bench/go/jsonout): 10,000
// objects of short strings, numbers and a nested array, one 1 MiB ASCII
// string and one 1 MiB string of Japanese text. vyx writes to /dev/null
// through a 1 MiB stdio buffer (bench/sink.h); cJSON prints a tree made
// beforehand (Print) or made from the same data in the loop (Build+Print),
// the streaming writer's whole job. Figures are bytes of JSON out per
// second.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sink.h"
#include "vyx.h"

namespace {

struct Item {
    long long id;
    std::string name, email;
    double score;
    bool active;
    std::vector<std::string> tags;
};

// The same formulas as bench/go/jsonout: scores are hundredths, as numbers
// read from decimal text are.
const std::vector<Item> &items()
{
    static const std::vector<Item> v = [] {
        std::vector<Item> r;
        // Appended piece by piece: GCC 12 warns about "a" + b + "c" falsely.
        auto join = [](const char *a, int n, const char *b = "") {
            std::string s(a);
            s.append(std::to_string(n)).append(b);
            return s;
        };
        for (int i = 0; i < 10000; ++i)
            r.push_back({static_cast<long long>(i) * 7919, join("user ", i),
                         join("user", i, "@example.com"),
                         static_cast<double>(i % 10000) / 100, i % 2 == 0,
                         {join("t", i % 10), join("group ", i % 100)}});
        return r;
    }();
    return v;
}

const std::string &ascii_text()
{
    static const std::string s = [] {
        const std::string line = "The quick brown fox jumps over the lazy "
                                 "dog, again and again. ";
        std::string r;
        while (r.size() + line.size() <= (1u << 20))
            r += line;
        r.append(std::string((1u << 20) - r.size(), 'x'));
        return r;
    }();
    return s;
}

const std::string &japanese_text()
{
    static const std::string s = [] {
        const std::string line = "吾輩は猫である。名前はまだ無い。どこで生れた"
                                 "かとんと見当がつかぬ。";
        std::string r;
        while (r.size() + line.size() <= (1u << 20))
            r += line;
        return r;
    }();
    return s;
}

void write_items(vyxjson *j)
{
    vyx_json_array(j, nullptr);
    for (const Item &it : items()) {
        vyx_json_object(j, nullptr);
        vyx_json_int(j, "id", it.id);
        vyx_json_stringn(j, "name", it.name.data(), it.name.size());
        vyx_json_stringn(j, "email", it.email.data(), it.email.size());
        vyx_json_double(j, "score", it.score);
        vyx_json_bool(j, "active", it.active);
        vyx_json_array(j, "tags");
        for (const std::string &t : it.tags)
            vyx_json_stringn(j, nullptr, t.data(), t.size());
        vyx_json_end(j);
        vyx_json_end(j);
    }
    vyx_json_end(j);
}

cJSON *build_items()
{
    cJSON *a = cJSON_CreateArray();
    for (const Item &it : items()) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddNumberToObject(o, "id", static_cast<double>(it.id));
        cJSON_AddStringToObject(o, "name", it.name.c_str());
        cJSON_AddStringToObject(o, "email", it.email.c_str());
        cJSON_AddNumberToObject(o, "score", it.score);
        cJSON_AddBoolToObject(o, "active", it.active);
        cJSON *tags = cJSON_AddArrayToObject(o, "tags");
        for (const std::string &t : it.tags)
            cJSON_AddItemToArray(tags, cJSON_CreateString(t.c_str()));
        cJSON_AddItemToArray(a, o);
    }
    return a;
}

enum Doc { Items, Ascii, Japanese };
const char *const doc_names[] = {"10000 objects", "1 MiB ASCII string",
                                 "1 MiB Japanese string"};

void write_doc(vyxjson *j, int doc)
{
    if (doc == Items) {
        write_items(j);
        return;
    }
    const std::string &s = doc == Ascii ? ascii_text() : japanese_text();
    vyx_json_stringn(j, nullptr, s.data(), s.size());
}

cJSON *build_doc(int doc)
{
    if (doc == Items)
        return build_items();
    return cJSON_CreateString(doc == Ascii ? ascii_text().c_str()
                                           : japanese_text().c_str());
}

// The length of the document as vyx writes it, the figure every case
// reports bytes of.
std::size_t json_size(int doc)
{
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    vyxjson *j = vyx_json_open(f);
    write_doc(j, doc);
    vyx_json_close(j);
    std::fclose(f);
    std::free(buf);
    return len;
}

void set_figures(benchmark::State &state, int doc)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(json_size(doc)));
    state.SetLabel(doc_names[doc]);
}

void BM_Vyx(benchmark::State &state)
{
    const int doc = static_cast<int>(state.range(0));
    bench::Sink sink;
    for (auto _ : state) {
        vyxjson *j = vyx_json_open(sink.get());
        write_doc(j, doc);
        if (vyx_json_close(j) != 0)
            state.SkipWithError("the writer failed");
    }
    set_figures(state, doc);
}

void BM_CJsonPrint(benchmark::State &state)
{
    const int doc = static_cast<int>(state.range(0));
    cJSON *tree = build_doc(doc);
    for (auto _ : state) {
        char *text = cJSON_PrintUnformatted(tree);
        benchmark::DoNotOptimize(text);
        cJSON_free(text);
    }
    cJSON_Delete(tree);
    set_figures(state, doc);
}

void BM_CJsonBuildPrint(benchmark::State &state)
{
    const int doc = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cJSON *tree = build_doc(doc);
        char *text = cJSON_PrintUnformatted(tree);
        benchmark::DoNotOptimize(text);
        cJSON_free(text);
        cJSON_Delete(tree);
    }
    set_figures(state, doc);
}

BENCHMARK(BM_Vyx)->DenseRange(Items, Japanese);
BENCHMARK(BM_CJsonPrint)->DenseRange(Items, Japanese);
BENCHMARK(BM_CJsonBuildPrint)->DenseRange(Items, Japanese);

} // namespace
