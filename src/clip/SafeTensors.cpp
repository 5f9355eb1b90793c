/*
 * Reads and writes safetensors files for the models. readSafeTensors maps the whole file
 * read-only, has the header parsed and its shapes checked, then wraps each entry as a tensor over
 * the mapped bytes; the QFile goes into the result's mapping, so the map outlives the tensors that
 * point into it. writeSafeTensors goes the other way: it lays the tensors out back to back in name
 * order, writes a JSON header recording each byte range, and saves everything in one atomic write.
 * at and countBlocks are lookups over a loaded file's tensor map.
 */
#include "SafeTensors.h"
#include "SafeTensorsHeader.h"
#include "TowerShapes.h"
#include "library/AtomicFileSave.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <stdexcept>

const torch::Tensor &TensorFile::at(const std::string &name) const
{
    const auto found = tensors.find(name);
    if (found == tensors.end()) throw std::runtime_error("missing tensor " + name);
    return found->second;
}

int64_t countBlocks(const TensorFile &w, const std::string &prefix)
{
    int64_t count = 0;
    // The map is sorted, so every key that starts with the prefix sits in one run from
    // lower_bound; the first key past that run ends the loop.
    for (auto it = w.tensors.lower_bound(prefix); it != w.tensors.end(); ++it) {
        const std::string &key = it->first;
        if (key.compare(0, prefix.size(), prefix) != 0) break;
        size_t end = prefix.size();
        while (end < key.size() && std::isdigit(static_cast<unsigned char>(key[end]))) ++end;
        // Skips keys with no digits after the prefix, keys that end in digits, and digits not
        // followed by a dot.
        if (end == prefix.size() || end >= key.size() || key[end] != '.') continue;
        // The count is the largest index plus one, so keys for blocks 0 and 5 alone give 6. A run
        // of digits too long for int64 makes std::stoll throw std::out_of_range.
        count = std::max<int64_t>(count, std::stoll(key.substr(prefix.size(), end - prefix.size())) + 1);
    }
    return count;
}

TensorFile readSafeTensors(const std::string &path)
{
    // Shared so it can be stored as the TensorFile's type-erased mapping; the mapped memory stays
    // valid while the QFile lives.
    auto file = std::make_shared<QFile>(QString::fromStdString(path));
    if (!file->open(QIODevice::ReadOnly)) throw std::runtime_error("cannot open " + path);
    const qint64 size = file->size();
    // Fewer than 8 bytes cannot hold even the length prefix.
    if (size < 8) throw std::runtime_error("not a safetensors file: " + path);
    uchar *base = file->map(0, size);
    if (!base) throw std::runtime_error("cannot map " + path);
    SafeTensorsHeader header;
    try {
        header = parseSafeTensorsHeader(base, size_t(size));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(std::string(e.what()) + " in " + path);
    }
    if (const auto bad = towershapes::problem(header.entries)) throw std::runtime_error(*bad + " in " + path);

    TensorFile out;
    out.mapping = file;
    out.metadata = std::move(header.metadata);
    // Entry offsets count from the start of the data section, not from the start of the file.
    const uchar *data = base + header.dataOffset;
    for (const auto &[name, entry] : header.entries) {
        // Int64 entries become kInt64 tensors and every other entry becomes float32.
        const torch::ScalarType type =
            entry.dtype == SafeTensorsEntry::DType::Int64 ? torch::kInt64 : torch::kFloat32;
        // from_blob takes a non-const pointer; the bytes still belong to the map.
        void *at = const_cast<uchar *>(data + entry.begin);
        torch::Tensor t = torch::from_blob(at, entry.shape, torch::TensorOptions().dtype(type));
        // Misaligned data is copied; aligned data stays in the map.
        if (reinterpret_cast<uintptr_t>(at) % uintptr_t(entry.elementSize()) != 0) t = t.clone();
        // An aligned tensor shares the map's bytes, and a cloned one owns its own memory.
        out.tensors[name] = t;
    }
    return out;
}

void writeSafeTensors(const std::string &path, const std::map<std::string, torch::Tensor> &tensors,
                      const std::map<std::string, std::string> &metadata)
{
    QJsonObject header;
    QJsonObject meta;
    for (const auto &[k, v] : metadata)
        meta.insert(QString::fromStdString(k), QString::fromStdString(v));
    header.insert(QStringLiteral("__metadata__"), meta);
    std::vector<torch::Tensor> ordered;
    uint64_t offset = 0;
    // Offsets add up in map order: a [2,3] float32 tensor takes bytes 0..24, and an int64 tensor
    // of 4 elements after it takes 24..56.
    for (const auto &[name, tensor] : tensors) {
        // Contiguous, so data_ptr yields exactly numel * element_size bytes in row-major order.
        torch::Tensor t = tensor.contiguous();
        const bool isFloat = t.scalar_type() == torch::kFloat32;
        if (!isFloat && t.scalar_type() != torch::kInt64) throw std::runtime_error("unsupported dtype of " + name);
        QJsonArray shape;
        for (int64_t d : t.sizes())
            shape.append(qint64(d));
        const uint64_t bytes = uint64_t(t.numel()) * uint64_t(t.element_size());
        header.insert(QString::fromStdString(name),
                      QJsonObject{{"dtype", isFloat ? "F32" : "I64"},
                                  {"shape", shape},
                                  {"data_offsets", QJsonArray{qint64(offset), qint64(offset + bytes)}}});
        offset += bytes;
        ordered.push_back(t);
    }
    QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    // Padding with spaces keeps the JSON valid and makes the data section start at a multiple of 8
    // in the file.
    while (json.size() % 8 != 0)
        json.append(' ');
    char length[8];
    uint64_t n = uint64_t(json.size());
    // The header length is stored little-endian, lowest byte first.
    for (int i = 0; i < 8; ++i, n >>= 8)
        length[i] = char(n & 0xff);
    // Writes the length, then the header, then each tensor in the same order as its offsets; the
    // first sink that fails makes the whole save fail.
    const bool saved = AtomicFileSave::save(QString::fromStdString(path), [&](const AtomicFileSave::Sink &sink) {
        if (!sink(length, 8) || !sink(json.constData(), json.size())) return false;
        for (const torch::Tensor &t : ordered)
            if (!sink(static_cast<const char *>(t.data_ptr()), qint64(t.numel() * t.element_size()))) return false;
        return true;
    });
    if (!saved) throw std::runtime_error("cannot write " + path);
}
