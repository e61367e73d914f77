// The stand-in helpers of clients/stand-in-helpers.json, made as the table's "about" says, in a
// folder of their own.
import Foundation

struct Table: Decodable {
  struct Row: Decodable {
    let name: String
    let helper: String
    let says: [String]?
    let then: String?
    let ignores: String?
    let grandchild: Bool?
    let firstLineTimeout: Double?
    let reports: [String]
  }
  let rows: [Row]

  static func load() throws -> Table {
    let repository = URL(fileURLWithPath: #filePath)
      .deletingLastPathComponent().deletingLastPathComponent().deletingLastPathComponent()
      .deletingLastPathComponent().deletingLastPathComponent()
    let file = repository.appendingPathComponent("clients/stand-in-helpers.json")
    return try JSONDecoder().decode(Table.self, from: Data(contentsOf: file))
  }
}

extension Table.Row {
  init(name: String, says: [String], then: String) {
    self.init(
      name: name, helper: "script", says: says, then: then, ignores: nil, grandchild: nil,
      firstLineTimeout: nil, reports: [])
  }
}

struct StandIns {
  let folder = FileManager.default.temporaryDirectory
    .appendingPathComponent("stand-ins-\(UUID().uuidString)")
  // Set by the build's test; without it the row of the real helper is left out.
  private let realHelper = ProcessInfo.processInfo.environment["FN_KEY_MONITOR_HELPER"]

  init() throws {
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
  }

  func remove() {
    try? FileManager.default.removeItem(at: folder)
  }

  // The helper a row stands for; nil when it cannot be had here.
  func make(_ row: Table.Row) throws -> URL? {
    let file = folder.appendingPathComponent(row.name)
    var body = ""
    switch row.helper {
    case "missing":
      return file
    case "no-path":
      return URL(string: "file:")
    case "path-with-nul":
      // Where Process would run it if it let the NUL through: it names the file with "%00".
      let decoy = folder.appendingPathComponent(row.name + "%00helper")
      try write("#!/bin/sh\necho MONITORING_STARTED\n", to: decoy)
      return URL(fileURLWithPath: folder.path + "/" + row.name + "\0helper")
    case "real":
      guard let realHelper else { return nil }
      if FileManager.default.fileExists(atPath: "/dev/input") {
        guard getuid() == 0 else { return nil }
        // Hides this machine's keyboards in a mount namespace of the helper's own.
        body = "exec unshare -m sh -c 'mount -t tmpfs none /dev && exec \"$0\"' \(realHelper)\n"
      } else {
        body = "exec \(realHelper)\n"
      }
    default:
      if row.ignores == "TERM" { body += "trap '' TERM\n" }
      // Only its standard output is held: the test's own must not wait for it.
      if row.grandchild == true { body += "sleep 30 2>/dev/null &\n" }
      body += (row.says ?? []).map { "printf '%s\\n' '\($0)'\n" }.joined()
      let then = row.then ?? "exit 0"
      if then == "hang" {
        body += "exec sleep 600\n"
      } else if then == "stop-self" {
        body += "kill -STOP $$\n"
      } else if then.hasPrefix("kill ") {
        body += "kill -\(then.dropFirst(5)) $$\n"
      } else {
        body += then + "\n"
      }
    }
    try write("#!/bin/sh\n" + body, to: file, executable: row.helper != "not-executable")
    return file
  }

  func write(_ script: String, to file: URL, executable: Bool = true) throws {
    try script.write(to: file, atomically: true, encoding: .utf8)
    try FileManager.default.setAttributes(
      [.posixPermissions: executable ? 0o755 : 0o644], ofItemAtPath: file.path)
  }
}
