// swift-tools-version:6.0
// The Swift client, for apps that add this repository as a package: its sources and tests are
// all in clients/swift, and nothing else here is part of the package but the benchmark's
// program, which is no product. The helper itself is
// built with CMake.
import PackageDescription

let package = Package(
  name: "FnKeyMonitor",
  platforms: [.macOS(.v15)],
  // The module is not named after its FnKeyMonitor class, so that an app with a type of that
  // name can still name ours as FnKeyMonitorKit.FnKeyMonitor.
  products: [.library(name: "FnKeyMonitorKit", targets: ["FnKeyMonitorKit"])],
  targets: [
    .target(
      name: "FnKeyMonitorKit", dependencies: ["FnKeyMonitorSystem"],
      path: "clients/swift/Sources/FnKeyMonitorKit"),
    // The few C calls that Swift cannot make the same way on macOS and on Linux.
    .target(name: "FnKeyMonitorSystem", path: "clients/swift/Sources/FnKeyMonitorSystem"),
    // The clients' benchmark (bench/run): the client beside a plain read loop. Not a product.
    .executableTarget(
      name: "FnKeyMonitorBench", dependencies: ["FnKeyMonitorKit"], path: "bench/clients/swift"),
    .testTarget(
      name: "FnKeyMonitorKitTests", dependencies: ["FnKeyMonitorKit"],
      path: "clients/swift/Tests/FnKeyMonitorKitTests"),
  ]
)
