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
    var heard: [String]? = nil
    var appStdin: String? = nil
    var appIgnores: String? = nil
    var appBlocks: String? = nil

    /// Whether the row words a system error's reason.
    var wordsReasons: Bool { reports.contains { $0.hasPrefix("not-started ") } }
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

  /// Ends every stand-in that is still there, and removes them all.
  func remove() {
    let files = (try? FileManager.default.contentsOfDirectory(atPath: folder.path)) ?? []
    for file in files where file.hasSuffix(".pids") {
      for pid in pids(in: folder.appendingPathComponent(file)) { kill(pid, SIGKILL) }
    }
    try? FileManager.default.removeItem(at: folder)
  }

  /// The processes that ran the stand-in `name`, each as it started.
  func pids(of name: String) -> [pid_t] {
    pids(in: folder.appendingPathComponent(name + ".pids"))
  }

  /// Those that are still there.
  func running(_ name: String) -> [pid_t] {
    pids(of: name).filter { kill($0, 0) == 0 || errno != ESRCH }
  }

  private func pids(in file: URL) -> [pid_t] {
    let text = (try? String(contentsOf: file, encoding: .utf8)) ?? ""
    return text.split(separator: "\n").compactMap { pid_t($0) }
  }

  /// Whether the real helper runs with no input to watch, so that its first line is known.
  var hidesInput: Bool { FileManager.default.fileExists(atPath: "/dev/input") }

  // The helper a row stands for; nil when it cannot be had here.
  func make(_ row: Table.Row) throws -> URL? {
    let file = folder.appendingPathComponent(row.name)
    var body = ""
    switch row.helper {
    case "missing":
      return file
    case "no-path":
      return URL(string: "file:")
    case "not-a-program":
      try "echo MONITORING_STARTED; exec sleep 30\n".write(
        to: file, atomically: true, encoding: .utf8)
      try FileManager.default.setAttributes([.posixPermissions: 0o755], ofItemAtPath: file.path)
      return file
    case "path-with-nul":
      // Where the helper would be if the NUL were dropped or encoded.
      for decoy in [row.name + "%00helper", row.name + "helper", row.name] {
        try script(
          "echo MONITORING_STARTED\nexec sleep 30\n", to: folder.appendingPathComponent(decoy))
      }
      return URL(fileURLWithPath: folder.path + "/" + row.name + "\0helper")
    case "real":
      guard let realHelper else { return nil }
      if hidesInput {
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
      switch row.then ?? "exit 0" {
      case "hang": body += "exec sleep 30\n"
      case "stop-self":
        // Killed 30 seconds on if nothing has ended it, by a watch that holds none of its output.
        body += "(sleep 30; kill -KILL $$) >/dev/null 2>&1 &\nkill -STOP $$\n"
      case "flood": body += "exec tr '\\0' x </dev/zero\n"
      case let then where then.hasPrefix("kill "): body += "kill -\(then.dropFirst(5)) $$\n"
      case let then: body += then + "\n"
      }
    }
    try script(body, to: file, executable: row.helper != "not-executable")
    return file
  }

  /// A shell script that first records its process id in NAME.pids beside it.
  func script(_ body: String, to file: URL, executable: Bool = true) throws {
    let pids = file.path + ".pids"
    try "#!/bin/sh\necho $$ >> '\(pids)'\n\(body)".write(
      to: file, atomically: true, encoding: .utf8)
    try FileManager.default.setAttributes(
      [.posixPermissions: executable ? 0o755 : 0o644], ofItemAtPath: file.path)
  }
}
