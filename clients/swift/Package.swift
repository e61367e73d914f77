// swift-tools-version:6.0
// The client as a package: add it to an app with the package manager, or copy
// Sources/FnKeyMonitor/FnKeyMonitor.swift into the app.
import PackageDescription

let package = Package(
  name: "FnKeyMonitor",
  platforms: [.macOS(.v15)],
  products: [.library(name: "FnKeyMonitor", targets: ["FnKeyMonitor"])],
  targets: [
    .target(name: "FnKeyMonitor"),
    .testTarget(name: "FnKeyMonitorTests", dependencies: ["FnKeyMonitor"]),
  ]
)
