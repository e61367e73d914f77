// The stand-in helpers of clients/stand-in-helpers.json, made as the table's "about" says, in a
// folder of their own.
import Foundation
import XCTest

struct Table: Decodable {
  struct Row: Codable {
    let name: String
    let helper: String
    let says: [String]?
    let then: String?
    let ignores: String?
    let grandchild: Bool?
    let firstLineTimeout: Double?
    let reports: [String]
    var heard: [String]? = nil
    var appStdin: String? = nil
    var appIgnores: String? = nil
    var appBlocks: String? = nil

    /// Whether the row words a system error's reason.
    var wordsReasons: Bool { reports.contains { $0.hasPrefix("not-started ") } }
  }
  let rows: [Row]

  static let clients = URL(fileURLWithPath: #filePath)
    .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()
    .deletingLastPathComponent().deletingLastPathComponent().appendingPathComponent("clients")

  static func load() throws -> Table {
    let file = clients.appendingPathComponent("stand-in-helpers.json")
    return try JSONDecoder().decode(Table.self, from: Data(contentsOf: file))
  }
}

extension Table.Row {
  init(name: String, helper: String = "script", says: [String], then: String) {
    self.init(
      name: name, helper: helper, says: says, then: then, ignores: nil, grandchild: nil,
      firstLineTimeout: nil, reports: [])
  }
}

struct StandIns {
  let folder = FileManager.default.temporaryDirectory
    .appendingPathComponent("stand-ins-\(UUID().uuidString)")

  init() throws {
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
  }

  /// Ends every stand-in that is still there, and removes them all. Only those that
  /// still-running judges to run: an ID noted long ago may be another process's by now.
  func remove() {
    let files = (try? FileManager.default.contentsOfDirectory(atPath: folder.path)) ?? []
    for file in files where file.hasSuffix(".pids") {
      for pid in running(String(file.dropLast(".pids".count))) { kill(pid, SIGKILL) }
    }
    try? FileManager.default.removeItem(at: folder)
  }

  /// The processes that ran the stand-in `name`, each as it started.
  func pids(of name: String) -> [pid_t] {
    pids(in: folder.appendingPathComponent(name + ".pids"))
  }

  /// Those that still run, as still-running judges them for every client.
  func running(_ name: String) -> [pid_t] {
    let pids = folder.appendingPathComponent(name + ".pids").path
    guard let judged = try? run("still-running", [pids]), judged.status == 0 else {
      XCTFail("still-running \(pids) failed")
      return []
    }
    let lines = String(decoding: judged.output, as: UTF8.self).split(separator: "\n")
    return lines.compactMap { pid_t($0) }
  }

  // Each line of a .pids file is a process's id, its parent's and when it started.
  private func pids(in file: URL) -> [pid_t] {
    let text = (try? String(contentsOf: file, encoding: .utf8)) ?? ""
    return text.split(separator: "\n").compactMap { $0.split(separator: " ").first }
      .compactMap { pid_t($0) }
  }

  /// Whether the real helper runs with no input to watch, so that its first line is known.
  var hidesInput: Bool { FileManager.default.fileExists(atPath: "/dev/input") }

  /// Why the stand-in maker failed: its exit status.
  struct MakerFailed: Error { let status: Int32 }

  /// The helper a row stands for, made by the maker that the three clients share; nil when it
  /// cannot be had here.
  func make(_ row: Table.Row) throws -> URL? {
    let row = String(decoding: try JSONEncoder().encode(row), as: UTF8.self)
    let (status, made) = try run("make-stand-in", [folder.path, row])
    if status == 77 { return nil }
    guard status == 0 else { throw MakerFailed(status: status) }
    let path = String(decoding: made.dropLast(), as: UTF8.self)
    return path.isEmpty ? URL(string: "file:") : URL(fileURLWithPath: path)
  }

  /// A shell script of a test's own, `file` in the folder, that first records its process id and
  /// its parent's in NAME.pids beside it.
  func script(_ body: String, to file: URL, executable: Bool = true) throws {
    let helper = executable ? "script" : "not-executable"
    _ = try make(.init(name: file.lastPathComponent, helper: helper, says: [], then: body))
  }

  /// What a tool beside the table prints, run with `arguments`, and its exit status.
  // Through popen, not Foundation's Process: on Linux that one's descriptors and dispatch
  // sources have been seen to crash a test process whose rows run at once.
  private func run(_ tool: String, _ arguments: [String]) throws -> (status: Int32, output: Data) {
    let words = [Table.clients.appendingPathComponent(tool).path] + arguments
    let command = words.map { "'" + $0.replacingOccurrences(of: "'", with: "'\\''") + "'" }
      .joined(separator: " ")
    guard let stream = popen(command, "r") else { throw POSIXError(.init(rawValue: errno)!) }
    var printed = Data()
    var buffer = [UInt8](repeating: 0, count: 4096)
    while true {
      let count = fread(&buffer, 1, buffer.count, stream)
      if count == 0 { break }
      printed.append(contentsOf: buffer[..<count])
    }
    let status = pclose(stream)
    return ((status >> 8) & 0xff, printed)
  }
}
