import { Fragment } from "react"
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

/**
 * An address is one word to the line breaker, too wide for the narrow sidebar: it may break
 * after a "/" that ends the scheme's "//" or a path segment (and anywhere only when a part
 * alone is still too wide).
 */
export function addressParts(address: string): string[] {
  return address.split(/(?<=\/)(?!\/)/)
}

function BreakableAddress({ address }: { address: string }) {
  return addressParts(address).map((part, index) => (
    <Fragment key={index}>
      {index > 0 && <wbr />}
      {part}
    </Fragment>
  ))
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
        {/* Laid out as centred lines, so the icon stays beside the address when it wraps. */}
        <div className="px-2 text-center text-sm">
          <IconBrandWebflow className="mr-1 inline-block size-4 align-middle" />
          <span
            className="cursor-pointer wrap-anywhere text-orange-500"
            onClick={() => {
              void openLink(PUBLIC_SITE_URL).catch(() => {})
            }}
          >
            <BreakableAddress address={PUBLIC_SITE_URL} />
          </span>
        </div>
      </SidebarContent>
      <SidebarFooter />
    </Sidebar>
  )
}
