import { AppShell } from "./App"
import "./index.css"

AppShell()
