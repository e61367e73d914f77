// swift-tools-version:6.0
// The Swift client, for apps that add this repository as a package: its sources and tests are
// all in clients/swift, and nothing else here is part of the package. The helper itself is
// built with CMake.
import PackageDescription

let package = Package(
  name: "FnKeyMonitor",
  platforms: [.macOS(.v15)],
  products: [.library(name: "FnKeyMonitor", targets: ["FnKeyMonitor"])],
  targets: [
    .target(name: "FnKeyMonitor", path: "clients/swift/Sources/FnKeyMonitor"),
    .testTarget(
      name: "FnKeyMonitorTests", dependencies: ["FnKeyMonitor"],
      path: "clients/swift/Tests/FnKeyMonitorTests"),
  ]
)
