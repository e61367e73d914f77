// A helper's output as lines: the bytes before each line feed, nothing else taken off, read as
// UTF-8 with U+FFFD for bytes that are not. A line longer than `bound` bytes is told once, by
// its first `bound` bytes, and the rest of it is dropped: no more than `bound` bytes are held.
struct LineSplitter {
  enum Piece: Equatable, Sendable {
    case line(String)
    case overlong(String)
  }

  let bound: Int
  private var line: [UInt8] = []
  private var dropping = false

  init(bound: Int) {
    self.bound = bound
    line.reserveCapacity(bound)
  }

  mutating func pieces(of bytes: some Collection<UInt8>) -> [Piece] {
    var pieces: [Piece] = []
    for byte in bytes {
      if byte == UInt8(ascii: "\n") {
        if !dropping { pieces.append(.line(String(decoding: line, as: UTF8.self))) }
        line.removeAll(keepingCapacity: true)
        dropping = false
      } else if dropping {
        continue
      } else if line.count == bound {
        pieces.append(.overlong(String(decoding: line, as: UTF8.self)))
        line.removeAll(keepingCapacity: true)
        dropping = true
      } else {
        line.append(byte)
      }
    }
    return pieces
  }

  // At the end of the output: a last line that has no line feed.
  mutating func rest() -> [Piece] {
    defer { line.removeAll() }
    return line.isEmpty ? [] : [.line(String(decoding: line, as: UTF8.self))]
  }
}
