import type * as React from "react"
import { Link, useLocation } from "@tanstack/react-router"
import { IconBrandWebflow, IconDashboard, IconUser, type Icon } from "@tabler/icons-react"

import {
  Sidebar,
  SidebarContent,
  SidebarFooter,
  SidebarGroup,
  SidebarGroupContent,
  SidebarHeader,
  SidebarMenu,
  SidebarMenuButton,
  SidebarMenuItem,
} from "@/components/ui/sidebar"
import { openLink } from "@/features/moonlight"
import { LOGO } from "@/lib/images"
import { PUBLIC_SITE_URL } from "@/lib/settings"

export interface NavItem {
  title: string
  url: string
  icon: Icon
}

export const navMain: readonly NavItem[] = [
  { title: "Quản lý PC", url: "/dashboard", icon: IconDashboard },
  { title: "Tài khoản", url: "/profile", icon: IconUser },
]

/** Only an exact path match is active: "/dashboard/" or "/profile/x" mark nothing. */
export function isActiveItem(item: NavItem, pathname: string): boolean {
  return item.url === pathname
}

function SidebarNav({ items }: { items: readonly NavItem[] }) {
  const { pathname } = useLocation()
  return (
    <SidebarGroup>
      <SidebarGroupContent className="flex flex-col gap-2">
        <SidebarMenu>
          {items.map((item) => {
            return (
              <SidebarMenuItem key={item.title}>
                <Link to={item.url}>
                  <SidebarMenuButton
                    tooltip={item.title}
                    isActive={isActiveItem(item, pathname)}
                    className="h-18 cursor-pointer flex-col justify-center gap-1 text-lg [&>svg]:size-6 data-[active=true]:bg-orange-200 dark:data-[active=true]:bg-accent"
                  >
                    <item.icon />
                    <span>{item.title}</span>
                  </SidebarMenuButton>
                </Link>
              </SidebarMenuItem>
            )
          })}
        </SidebarMenu>
      </SidebarGroupContent>
    </SidebarGroup>
  )
}

export function AppSidebar(props: React.ComponentProps<typeof Sidebar>) {
  return (
    <Sidebar {...props} collapsible="offcanvas">
      <SidebarHeader>
        <SidebarMenu>
          <SidebarMenuItem className="mt-4">
            <span className="pl-6 text-lg font-semibold">VELMORA</span>
          </SidebarMenuItem>
        </SidebarMenu>
      </SidebarHeader>
      <SidebarContent>
        <SidebarNav items={navMain} />
        <div className="flex-1" />
        <div className="m-4 flex items-center justify-center rounded-full">
          <img src={LOGO} alt="kuv logo" className="w-16" />
        </div>
        <div className="flex items-center justify-center gap-1 text-sm">
          <IconBrandWebflow className="size-4" />
          <span
            className="cursor-pointer text-orange-500"
            onClick={() => {
              void openLink(PUBLIC_SITE_URL).catch(() => {})
            }}
          >
            {PUBLIC_SITE_URL}
          </span>
        </div>
      </SidebarContent>
      <SidebarFooter />
    </Sidebar>
  )
}
