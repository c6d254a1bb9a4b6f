import { createRootRouteWithContext, createRoute } from "@tanstack/react-router"
import type { QueryClient } from "@tanstack/react-query"
import type { orpc } from "@/lib/service/rpc"
import { AdminBillingPage } from "@/pages/admin-billing-page"
import { DashboardLayout } from "@/pages/dashboard-layout"
import { DashboardPage } from "@/pages/dashboard-page"
import { IndexPage } from "@/pages/index-page"
import { LoginPage } from "@/pages/login-page"
import { NetClientListPage } from "@/pages/net-client-list-page"
import { PaymentResultPage } from "@/pages/payment-result-page"
import { ProfilePage } from "@/pages/profile-page"
import { SignUpPage } from "@/pages/sign-up-page"
import { TodoListPage } from "@/pages/todo-list-page"
import { UsingPage } from "@/pages/using-page"
import { RootLayout } from "./root-layout"

export interface RouterContext {
  orpc: typeof orpc
  queryClient: QueryClient
}

// No route guards or loads anything: the guarded pages check the session themselves and
// every page reads its own queries.
export const rootRoute = createRootRouteWithContext<RouterContext>()({
  head: () => ({
    meta: [{ title: "kuv" }, { name: "description", content: "kuv is a web application" }],
    links: [{ rel: "icon", href: "/favicon.ico" }],
  }),
  component: RootLayout,
})

export const IndexRoute = createRoute({ getParentRoute: () => rootRoute, path: "/", component: IndexPage })

export const DashboardRoute = createRoute({ getParentRoute: () => rootRoute, path: "/dashboard", component: DashboardLayout })

export const DashboardIndexRoute = createRoute({ getParentRoute: () => DashboardRoute, path: "/", component: DashboardPage })

export const LoginRoute = createRoute({ getParentRoute: () => rootRoute, path: "/login", component: LoginPage })

export const SignupRoute = createRoute({ getParentRoute: () => rootRoute, path: "/signup", component: SignUpPage })

export const ProfileRoute = createRoute({ getParentRoute: () => rootRoute, path: "/profile", component: ProfilePage })

export const UsingRoute = createRoute({ getParentRoute: () => rootRoute, path: "/using", component: UsingPage })

export const TodosRoute = createRoute({ getParentRoute: () => rootRoute, path: "/todos", component: TodoListPage })

export const OrdersOrderCodeRoute = createRoute({ getParentRoute: () => rootRoute, path: "/orders/$orderCode", component: PaymentResultPage })

export const PaymentReturnOrderCodeRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/paymentReturn/$orderCode",
  component: PaymentResultPage,
})

export const AdminBillingIndexRoute = createRoute({ getParentRoute: () => rootRoute, path: "/admin/billing/", component: AdminBillingPage })

export const AdminNetclientIndexRoute = createRoute({
  getParentRoute: () => rootRoute,
  path: "/admin/netclient/",
  component: NetClientListPage,
})

export const routeTree = rootRoute.addChildren([
  IndexRoute,
  DashboardRoute.addChildren([DashboardIndexRoute]),
  LoginRoute,
  SignupRoute,
  ProfileRoute,
  UsingRoute,
  TodosRoute,
  OrdersOrderCodeRoute,
  PaymentReturnOrderCodeRoute,
  AdminBillingIndexRoute,
  AdminNetclientIndexRoute,
])
